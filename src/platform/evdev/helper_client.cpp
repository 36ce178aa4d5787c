// The agent's end of murmurvane-input-helper's socket: kernel input and the typing keyboard,
// over one connection.
#include "platform/evdev/helper_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/evdev/helper_protocol.h"
#include "platform/evdev/kernel_devices.h"
#include "platform/linux/stderr_lines.h"

namespace mv::evdev {

namespace {

using namespace std::chrono_literals;
using helper::Message;
using helper::Type;
using linux_platform::say;

constexpr auto kHeartbeatEvery = 100ms;
// The helper answers at once; these bound a start (socket activation, devices enumerated under
// load) and typing's flush.
constexpr auto kReplyDeadline = 5s;
constexpr auto kFlushDeadline = 1s;

std::string socketPath() {
  const char* path = std::getenv(helper::kSocketVariable);
  return path && *path ? path : helper::kDefaultSocket;
}

// The one connection, with the reader thread that also keeps the heartbeat.
class Link {
 public:
  // The agent's link, made on first use and shared while anyone holds it.
  static std::shared_ptr<Link> shared(std::string& error) {
    static std::mutex mutex;
    static std::weak_ptr<Link> current;
    std::lock_guard lock(mutex);
    if (auto link = current.lock()) return link;
    auto link = std::shared_ptr<Link>(new Link());
    if (!link->start(error)) return nullptr;
    current = link;
    return link;
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }

  // False once the connection is gone.
  bool send(const Message& message) {
    const std::vector<uint8_t> bytes = helper::encode(message);
    std::lock_guard lock(writeMutex_);
    size_t done = 0;
    while (done < bytes.size() && !lost_) {
      const ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent > 0) {
        done += static_cast<size_t>(sent);
      } else if (sent < 0 && errno != EINTR) {
        return false;  // the reader sees the end and says so
      }
    }
    lastSent_ = std::chrono::steady_clock::now();
    return done == bytes.size();
  }

  // Sends `message` and waits for the reply `matches` takes, within `deadline`.
  std::optional<Message> request(const Message& message, std::function<bool(const Message&)> matches,
                                 std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    waiting_ = std::move(matches);
    reply_.reset();
    lock.unlock();
    if (!send(message)) return std::nullopt;
    lock.lock();
    replied_.wait_for(lock, deadline, [this] { return reply_.has_value() || lost_; });
    waiting_ = nullptr;
    return std::exchange(reply_, std::nullopt);
  }

  void setWake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
  }
  std::deque<Message> takeEvents() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  uint64_t motions() const { return motions_.load(std::memory_order_relaxed); }

 private:
  Link() = default;

  bool start(std::string& error) {
    const std::string path = socketPath();
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof address.sun_path) {
      error = "cannot make a socket for the input helper at " + path;
      return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      error = "the input helper is not running (" + path + ": " + std::strerror(errno) + ")";
      return false;
    }
    // A helper that does not read would otherwise block the main thread in a send.
    timeval limit{0, 500'000};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    reader_ = std::thread([this] { readLoop(); });
    Message hello{Type::kHello};
    hello.number = helper::kVersion;
    std::optional<Message> welcome = request(hello, [](const Message& m) {
      return m.type == Type::kWelcome || m.type == Type::kRefused;
    }, kReplyDeadline);
    if (!welcome) {
      error = "the input helper at " + path + " did not answer within 5 s";
    } else if (welcome->type == Type::kRefused) {
      error = "the input helper refused the agent: " + welcome->text;
    } else {
      welcomed_ = true;
      return true;
    }
    stop_ = true;
    return false;
  }

  void readLoop() {
    helper::Decoder decoder;
    std::string error;
    uint8_t buffer[4096];
    while (!stop_) {
      // The hello goes first: the heartbeat begins once the helper has welcomed the agent.
      if (welcomed_ && std::chrono::steady_clock::now() - lastSent_.load() >= kHeartbeatEvery) {
        send(Message{Type::kHeartbeat});
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(kHeartbeatEvery.count())) <= 0) continue;
      const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return lose("the input helper closed the connection");
      decoder.feed(buffer, static_cast<size_t>(got));
      while (std::optional<Message> message = decoder.next(error)) take(std::move(*message));
      if (!error.empty()) return lose("the input helper sent " + error);
    }
  }

  void take(Message message) {
    std::unique_lock lock(mutex_);
    if (waiting_ && waiting_(message)) {
      reply_ = std::move(message);
      replied_.notify_all();
      return;
    }
    switch (message.type) {
      case Type::kMotions: motions_.store(message.count, std::memory_order_relaxed); return;
      case Type::kEvent:
      case Type::kGivenUp: {
        const bool wake = events_.empty();
        events_.push_back(std::move(message));
        if (wake && wake_) wake_();
        return;
      }
      case Type::kRefused:
        lock.unlock();
        say("kernel input: the input helper ended the connection: " + message.text);
        return;
      default: return;
    }
  }

  // The helper is gone: it let every device go as the connection closed. The filter hears
  // that its say was given up.
  void lose(const std::string& why) {
    if (!stop_ && welcomed_) {
      say("kernel input: " + why + "; the mouse and keyboards are the desktop's own, and middle-button gestures "
          "are off until the agent starts again");
    }
    std::lock_guard lock(mutex_);
    lost_ = true;
    replied_.notify_all();
    events_.push_back(Message{Type::kGivenUp});
    if (wake_) wake_();
  }

  int fd_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> lost_{false};
  std::atomic<bool> welcomed_{false};
  std::atomic<std::chrono::steady_clock::time_point> lastSent_{std::chrono::steady_clock::time_point{}};
  std::atomic<uint64_t> motions_{0};
  std::mutex writeMutex_;
  std::mutex mutex_;  // what follows
  std::condition_variable replied_;
  std::function<bool(const Message&)> waiting_;
  std::optional<Message> reply_;
  std::deque<Message> events_;
  std::function<void()> wake_;
};

std::optional<Message> opened(Link& link, uint8_t which, std::string& error) {
  Message open{which == 0 ? Type::kOpenDevices : Type::kOpenTyping};
  std::optional<Message> reply = link.request(open, [which](const Message& m) {
    return m.type == Type::kOpened && m.flag == which;
  }, kReplyDeadline);
  if (!reply) {
    error = "the input helper did not answer within 5 s";
  } else if (reply->code == 0) {
    error = "the input helper: " + reply->text;
    reply.reset();
  }
  return reply;
}

class HelperDevices final : public KernelDevices {
 public:
  HelperDevices(std::shared_ptr<Link> link, RouterFilter& filter) : link_(std::move(link)), filter_(filter) {}
  HelperDevices(const HelperDevices&) = delete;
  HelperDevices& operator=(const HelperDevices&) = delete;
  ~HelperDevices() override { link_->setWake(nullptr); }

  void drain() override {
    for (const Message& message : link_->takeEvents()) {
      if (message.type == Type::kGivenUp) {
        givenUp();
        continue;
      }
      FilterEvent event = message.event;
      const bool middle = event.button == Button::kMiddle && event.kind != FilterEvent::kKeyDown;
      if (event.sinceHeldPress) {
        event.location = Point{pressedAt_.x + event.location.x, pressedAt_.y + event.location.y};
      } else {
        event.location = filter_.pointer();
      }
      if (middle && event.kind == FilterEvent::kButtonDown) {
        held_ = false;  // one held before went on as the helper saw this one
        middleDown_ = true;
        pressedAt_ = event.location;
      }
      if (middle && event.kind == FilterEvent::kButtonUp) middleDown_ = false;
      const bool swallow = filter_.swallows(event);
      if (!event.asks) continue;
      if (middle && event.kind == FilterEvent::kButtonDown && swallow) held_ = true;
      Message verdict{Type::kVerdict};
      verdict.number = message.number;
      verdict.flag = swallow ? 1 : 0;
      link_->send(verdict);
    }
  }

  bool letPressThrough() override {
    if (givingUp_) return true;  // the press went on when the helper gave it up
    const bool held = std::exchange(held_, false);
    link_->send(Message{Type::kLetPressThrough});
    return held;
  }
  void keepPress() override {
    if (givingUp_) return;
    held_ = false;
    link_->send(Message{Type::kKeepPress});
  }
  void setFiltering(bool on) override {
    if (!on) held_ = false;
    if (filtering_ == on) return;
    filtering_ = on;
    Message m{Type::kSetFiltering};
    m.flag = on ? 1 : 0;
    link_->send(m);
  }
  void setKeyInterest(const std::vector<uint16_t>& keys) override {
    if (keys == interest_) return;
    interest_ = keys;
    Message m{Type::kSetKeyInterest};
    m.codes = keys;
    link_->send(m);
  }
  void postButton(uint16_t code, bool down) override {
    Message m{Type::kPostButton};
    m.code = code;
    m.flag = down ? 1 : 0;
    link_->send(m);
  }
  uint64_t motions() const override { return link_->motions(); }

 private:
  // The helper stopped filtering and emptied the key interest. A middle press the filter was
  // told of went on (held) or ends unseen: its release is told now, answered as if the press
  // went through, so that the filter's gesture ends without a click of its own; then the filter
  // hears givenUp(), and asks for filtering again as it wants it.
  void givenUp() {
    linux_platform::relay("kernel input", std::string("the input helper stopped filtering for a while") +
                                              (middleDown_ ? "; the middle press it held is over" : ""));
    filtering_ = false;
    interest_.clear();
    givingUp_ = true;
    if (middleDown_) {
      middleDown_ = false;
      filter_.swallows(FilterEvent{FilterEvent::kButtonUp, Button::kMiddle, 0, filter_.pointer()});
    }
    held_ = false;
    givingUp_ = false;
    filter_.givenUp();
  }

  std::shared_ptr<Link> link_;
  RouterFilter& filter_;
  bool filtering_ = false;  // as the helper has it
  std::vector<uint16_t> interest_;
  bool held_ = false;        // a middle press the helper holds back for the filter
  bool middleDown_ = false;  // as the filter was told
  bool givingUp_ = false;
  Point pressedAt_;
};

}  // namespace

std::unique_ptr<KernelDevices> KernelDevices::connect(RouterFilter& filter, std::function<void()> wakeMain,
                                                      std::string& error) {
  std::shared_ptr<Link> link = Link::shared(error);
  if (!link) return nullptr;
  link->setWake(std::move(wakeMain));
  if (!opened(*link, 0, error)) {
    link->setWake(nullptr);
    return nullptr;
  }
  return std::make_unique<HelperDevices>(std::move(link), filter);
}

}  // namespace mv::evdev

namespace mv::linux_platform {

HelperKeyboard createHelperKeyboard(std::string& error) {
  std::shared_ptr<evdev::Link> link = evdev::Link::shared(error);
  if (!link || !evdev::opened(*link, 1, error)) return {};
  HelperKeyboard keyboard;
  keyboard.key = [link](uint32_t code, bool down) {
    evdev::Message m{evdev::Type::kTypeKey};
    m.code = static_cast<uint16_t>(code);
    m.flag = down ? 1 : 0;
    link->send(m);
  };
  keyboard.flush = [link, token = std::make_shared<std::atomic<uint32_t>>(0)] {
    evdev::Message ping{evdev::Type::kPing};
    ping.number = ++*token;
    link->request(ping, [number = ping.number](const evdev::Message& m) {
      return m.type == evdev::Type::kPong && m.number == number;
    }, evdev::kFlushDeadline);
  };
  return keyboard;
}

}  // namespace mv::linux_platform
