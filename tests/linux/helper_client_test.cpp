// The agent's end of the input helper's socket, against a fake helper on a socket of the
// test's: what it says first, its heartbeat, its verdicts, what it tells the filter when the
// helper gives up, and the one line when the helper is missing or refuses.
#include "platform/evdev/helper_protocol.h"
#include "platform/evdev/kernel_devices.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

namespace mv::evdev {
namespace {

using namespace std::chrono_literals;
using helper::Message;
using helper::Type;

// Swallows a middle press and, told its release, lets it through, as the gesture machine does
// for a click; records what it is told.
class ClickFilter final : public RouterFilter {
 public:
  KernelDevices* devices = nullptr;
  std::vector<std::string> told;
  std::vector<bool> letThrough;  // what letPressThrough answered
  int givenUps = 0;

  bool swallows(const FilterEvent& e) override {
    const char* kinds[] = {"down", "up", "drag", "key"};
    told.push_back(std::string(kinds[e.kind]) + "@" + std::to_string(static_cast<int>(e.location.x)) + "," +
                   std::to_string(static_cast<int>(e.location.y)));
    if (e.button != Button::kMiddle) return false;
    if (e.kind == FilterEvent::kButtonUp) letThrough.push_back(devices->letPressThrough());
    return true;
  }
  Point pointer() override { return {100, 50}; }
  void givenUp() override { ++givenUps; }
};

class HelperClientTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = testing::TempDir() + "helper-client-" + std::to_string(getpid()) + ".sock";
    unlink(path_.c_str());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size());
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener_, 2), 0);
    setenv(helper::kSocketVariable, path_.c_str(), 1);
  }
  void TearDown() override {
    devices_.reset();
    if (helper_ >= 0) close(helper_);
    close(listener_);
    unlink(path_.c_str());
    unsetenv(helper::kSocketVariable);
  }

  // The fake helper: accepts, answers the hello and the devices with `opened`, on a thread of
  // its own while the agent's connect waits.
  void connectAgent(Message welcome, std::string& error) {
    std::thread fake([&] {
      helper_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      std::optional<Message> hello = receive();
      ASSERT_TRUE(hello);
      EXPECT_EQ(hello->type, Type::kHello) << "the hello goes first";
      EXPECT_EQ(hello->number, helper::kVersion);
      send(welcome);
      if (welcome.type != Type::kWelcome) return;
      std::optional<Message> open = receive();
      ASSERT_TRUE(open);
      EXPECT_EQ(open->type, Type::kOpenDevices);
      Message opened(Type::kOpened);
      opened.code = 1;
      send(opened);
    });
    devices_ = KernelDevices::connect(filter_, [this] { ++wakes_; }, error);
    fake.join();
    filter_.devices = devices_.get();
  }
  void send(const Message& m) {
    const std::vector<uint8_t> bytes = helper::encode(m);
    ASSERT_EQ(write(helper_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The agent's next message other than a heartbeat (counted), within a second.
  std::optional<Message> receive(bool skipHeartbeats = true) {
    std::string error;
    const auto until = std::chrono::steady_clock::now() + 1s;
    for (;;) {
      while (std::optional<Message> m = decoder_.next(error)) {
        if (m->type == Type::kHeartbeat && skipHeartbeats) {
          ++heartbeats_;
          continue;
        }
        return m;
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      pollfd p{helper_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      uint8_t buffer[512];
      const ssize_t got = read(helper_, buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      decoder_.feed(buffer, static_cast<size_t>(got));
    }
  }
  // Sends `m` and lets the agent's main thread drain once the reader has it.
  void deliver(const Message& m) {
    const int before = wakes_;
    send(m);
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (wakes_ == before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    devices_->drain();
  }
  static Message event(uint32_t number, FilterEvent::Kind kind, Point at = {}, bool sinceHeldPress = false) {
    Message m(Type::kEvent);
    m.number = number;
    m.event = FilterEvent{kind, Button::kMiddle, 0, at, number != 0, sinceHeldPress};
    return m;
  }

  std::string path_;
  int listener_ = -1;
  int helper_ = -1;
  helper::Decoder decoder_;
  ClickFilter filter_;
  std::unique_ptr<KernelDevices> devices_;
  std::atomic<int> wakes_{0};
  int heartbeats_ = 0;
};

TEST_F(HelperClientTest, VerdictsHeartbeatsAndAGiveUpThatEndsThePressWithoutAClick) {
  std::string error;
  Message welcome(Type::kWelcome);
  welcome.number = helper::kVersion;
  connectAgent(welcome, error);
  ASSERT_TRUE(devices_) << error;

  devices_->setFiltering(true);
  std::optional<Message> filtering = receive();
  ASSERT_TRUE(filtering);
  EXPECT_EQ(filtering->type, Type::kSetFiltering);

  // A middle press, swallowed; a drag of the held press told at the press plus its motion.
  deliver(event(7, FilterEvent::kButtonDown));
  std::optional<Message> verdict = receive();
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->type, Type::kVerdict);
  EXPECT_EQ(verdict->number, 7u);
  EXPECT_EQ(verdict->flag, 1);
  deliver(event(0, FilterEvent::kDrag, Point{3, -2}, true));

  // The helper gives up: the filter is told the release, answered as if the press went
  // through (the helper passed it on), nothing of it goes back, and it hears givenUp.
  deliver(Message(Type::kGivenUp));
  EXPECT_EQ(filter_.told, (std::vector<std::string>{"down@100,50", "drag@103,48", "up@100,50"}));
  EXPECT_EQ(filter_.letThrough, std::vector<bool>{true});
  EXPECT_EQ(filter_.givenUps, 1);

  // Filtering is off at the helper now: asked for again, it is sent again.
  devices_->setFiltering(true);
  std::optional<Message> again = receive();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->type, Type::kSetFiltering) << "nothing else was sent since the verdict";
  EXPECT_EQ(again->flag, 1);

  // All the while the reader thread kept the heartbeat.
  std::this_thread::sleep_for(350ms);
  devices_->setFiltering(false);
  ASSERT_TRUE(receive());
  EXPECT_GE(heartbeats_, 2);
}

TEST_F(HelperClientTest, AMissingOrRefusingHelperIsOneLine) {
  Message refused(Type::kRefused);
  refused.text = "a client of uid 1000 is not the user of the active session on seat0 (uid 1001)";
  std::string error;
  connectAgent(refused, error);
  EXPECT_EQ(devices_, nullptr);
  EXPECT_EQ(error, "the input helper refused the agent: " + refused.text);

  close(listener_);
  unlink(path_.c_str());
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  error.clear();
  EXPECT_EQ(KernelDevices::connect(filter_, [] {}, error), nullptr);
  EXPECT_EQ(error, "the input helper is not running (" + path_ + ": No such file or directory)");
}

}  // namespace
}  // namespace mv::evdev
