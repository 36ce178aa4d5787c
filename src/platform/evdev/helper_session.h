#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <functional>
#include <memory>
#include <string>

#include "platform/evdev/helper_protocol.h"
#include "platform/evdev/kernel_devices.h"

namespace mv::evdev::helper {

struct Deadlines {
  // A verdict not in by then counts as "not swallowed", and filtering stops.
  std::chrono::milliseconds verdict{250};
  // Silence of the agent for this long, while it filters, stops filtering as well.
  std::chrono::milliseconds silence{500};
};

// Why a client of `uid` may not be the agent, in words for the log; empty when it may: it is the
// user the helper's command line allows, or the user of seat0's active session.
std::string refusal(uid_t uid, std::optional<uid_t> allowed, std::optional<uid_t> active);

// What a session makes its devices and typing keyboard with: the kernel's in the helper,
// fakes in tests.
using DevicesFactory =
    std::function<std::unique_ptr<KernelDevices>(RouterFilter& filter, std::function<void()> wakeMain, std::string& error)>;
using TypingFactory = std::function<std::function<void(uint32_t code, bool down)>(std::string& error)>;

// The helper's side of one agent's connection, on the helper's main thread: takes the agent's
// requests and gives its filter the devices' events.
//
// The helper never waits on the agent without bound. An event whose verdict counts waits for
// it at most Deadlines::verdict, with the devices' lock held (so frames of the devices wait as
// long); one that does not come in time counts as not swallowed. That, and silence of the
// agent for Deadlines::silence while it filters or has keys of interest, gives up: filtering
// stops (a held press goes on as it came, everything passes straight through), the keyboards
// are let go and closed, and the agent is sent kGivenUp. Filtering starts again only when the
// agent asks for it again, after it has heard that. Keys typed meanwhile go on as they come;
// nothing is kept back to be replayed.
//
// Owns `fd` (a connected stream socket, made non-blocking here) and closes it.
class AgentSession final : private RouterFilter {
 public:
  using Clock = std::chrono::steady_clock;

  AgentSession(int fd, DevicesFactory devices, TypingFactory typing, Deadlines deadlines,
               std::function<void(const std::string&)> log);
  AgentSession(const AgentSession&) = delete;
  AgentSession& operator=(const AgentSession&) = delete;
  ~AgentSession() override;

  int fd() const { return fd_; }
  // Readable when the devices have frames for the filter.
  int wakeFd() const { return wake_; }
  // Whether poll should wait for the socket to take more.
  bool wantsWrite() const { return !out_.empty(); }
  // At most this long until service() is due again.
  int timeoutMs() const;

  // Handles what is ready, waiting only for a verdict within its deadline. False once the
  // session is over (the agent closed, broke the protocol or stopped reading, said in one log
  // line): the caller destroys it, which lets every device go.
  bool service();
  // Tells the agent why and ends the session (service() is false from now on).
  void end(const std::string& why);

  bool stalled() const { return stalled_; }

 private:
  bool swallows(const FilterEvent& event) override;
  Point pointer() override { return {}; }

  bool readSome();                 // false at the socket's end or on its error
  void handle(const Message& message);
  void send(const Message& message);
  void flush();
  void giveUp(const std::string& why);
  void applyGiveUp();
  std::optional<bool> awaitVerdict(uint32_t number, Clock::time_point deadline);
  // The mice's motion count when it changed: at most every 50 ms while the socket keeps up,
  // or at once when `force`d.
  void sendMotions(bool force);

  int fd_;
  int wake_ = -1;
  DevicesFactory makeDevices_;
  TypingFactory makeTyping_;
  const Deadlines deadlines_;
  std::function<void(const std::string&)> log_;

  Decoder decoder_;
  std::vector<uint8_t> out_;
  bool over_ = false;
  bool greeted_ = false;
  std::unique_ptr<KernelDevices> devices_;
  std::function<void(uint32_t, bool)> typing_;
  bool filtering_ = false;       // what the agent asked for
  bool keysOfInterest_ = false;  // likewise
  bool stalled_ = false;         // given up, until the agent asks to filter again
  bool giveUpDue_ = false;       // given up inside a drain: applied after it
  bool draining_ = false;
  uint32_t sequence_ = 0;
  Clock::time_point heard_;
  Clock::time_point motionsSent_;
  uint64_t motionsTold_ = 0;
  bool refusedTyping_ = false;
};

}  // namespace mv::evdev::helper
