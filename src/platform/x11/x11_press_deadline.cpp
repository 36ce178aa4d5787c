#include "platform/x11/x11_press_deadline.h"

#include "platform/linux/stderr_lines.h"
#include "platform/x11/x11_supervisor.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace mv::linux_platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kBeat{100};
// How often the cursor is looked at while a press waits and the pointer moves.
constexpr std::chrono::milliseconds kCursorLook{10};
// The tap's thread counts as busy elsewhere once it has told nothing for this long.
constexpr std::chrono::milliseconds kQuiet{100};

class DisplayCloser {
 public:
  explicit DisplayCloser(Display* display) : display_(display) {}
  ~DisplayCloser() {
    if (display_) XCloseDisplay(display_);
  }
  DisplayCloser(const DisplayCloser&) = delete;
  DisplayCloser& operator=(const DisplayCloser&) = delete;
  Display* get() const { return display_; }

 private:
  Display* display_;
};

class Pipe {
 public:
  Pipe() {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int readEnd() const { return fds_[0]; }
  void poke() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(fds_[1], &byte, 1);
  }

 private:
  int fds_[2];
};

class Deadline final : public PressDeadline {
 public:
  Deadline(Display* tapDisplay, Display* own, int opcode, int postingDevice, std::function<void()> wake)
      : tapDisplay_(tapDisplay), own_(own), xinputOpcode_(opcode), postingDevice_(postingDevice),
        wake_(std::move(wake)) {
    selectRaw(false);
    XFlush(own_.get());
    thread_ = std::thread([this] { run(); });
    beater_ = std::thread([this] { beatUntilStopped(); });
  }
  ~Deadline() override {
    {
      std::lock_guard lock(mutex_);
      stop_.store(true);
    }
    stopped_.notify_all();
    stopPipe_.poke();
    beater_.join();
    thread_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void setHoldDelay(double seconds) override {
    if (!std::isfinite(seconds)) return;
    holdMs_.store(std::clamp(static_cast<int>(seconds * 1000), 50, 10000));
  }

  void publish(bool armed, Time held, bool holding) override {
    std::lock_guard lock(mutex_);
    lastSign_ = Clock::now();
    armed_ = armed;
    held_ = held;
    holding_ = holding;
  }

  bool decide(Time press, const std::function<void()>& allow) override {
    std::lock_guard lock(mutex_);
    if (letGoUpTo_ != 0 && notAfter(press, letGoUpTo_)) return false;
    if (decidedUpTo_ == 0 || notAfter(decidedUpTo_, press)) decidedUpTo_ = press;
    allow();
    return true;
  }

  Time letGoUpTo() const override {
    std::lock_guard lock(mutex_);
    return letGoUpTo_;
  }

 private:
  struct Pending {
    Time time;             // server time of the raw press, the same as its core press's
    Clock::time_point due;  // when the verdict is due at the latest
    std::optional<XPoint> at;
    bool frozen;  // the tap froze the pointer for it, or could have
  };

  // The heartbeat has a thread of its own: nothing the X server makes the watch wait for (a
  // server grab of the tap's in a flood of clicks) may pass for a stall of the agent.
  void beatUntilStopped() {
    std::unique_lock lock(mutex_);
    while (!stop_.load()) {
      const uint8_t flags = kBeatX11Tap | (holding_ ? kBeatHolding : 0);
      lock.unlock();
      sendHeartbeat(flags);
      lock.lock();
      stopped_.wait_for(lock, kBeat, [this] { return stop_.load(); });
    }
  }

  void run() {
    while (!stop_.load()) {
      auto wakeAt = Clock::now() + kBeat;
      if (!pending_.empty()) {
        Clock::time_point quietFrom;
        {
          std::lock_guard lock(mutex_);
          quietFrom = lastSign_ + kQuiet;
        }
        wakeAt = std::min(wakeAt, std::max(pending_.front().due + kPatience, quietFrom));
      }
      const int timeout = static_cast<int>(
          std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(wakeAt - Clock::now()).count()));
      pollfd fds[2] = {{ConnectionNumber(own_.get()), POLLIN, 0}, {stopPipe_.readEnd(), POLLIN, 0}};
      // Xlib may hold events it read during a request of ours.
      if (XEventsQueued(own_.get(), QueuedAlready) == 0) poll(fds, 2, timeout);
      // The server gone: the tap's connection tells the process; nothing to read here.
      if (stop_.load() || (fds[0].revents & (POLLHUP | POLLERR))) break;
      readEvents();
      checkDue();
    }
  }

  void readEvents() {
    for (int n = 1; XPending(own_.get()) > 0; ++n) {
      if (n % 64 == 0) checkDue();
      XEvent event;
      XNextEvent(own_.get(), &event);
      if (event.type == MappingNotify && event.xmapping.request == MappingPointer) buttonMap_.clear();
      if (event.type != GenericEvent || event.xcookie.extension != xinputOpcode_) continue;
      if (!XGetEventData(own_.get(), &event.xcookie)) continue;
      const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
      const bool device = raw->deviceid == raw->sourceid && (postingDevice_ == 0 || raw->sourceid != postingDevice_);
      const int type = raw->evtype;
      const unsigned button = device ? logicalButton(static_cast<unsigned>(raw->detail)) : 0;
      const Time time = raw->time;
      XFreeEventData(own_.get(), &event.xcookie);
      if (!device) continue;
      if (type == XI_RawButtonPress && button == 2) onPress(time);
      if (type == XI_RawButtonRelease && button == 2) onDue(Clock::now());
      if (type == XI_RawMotion) onMotion();
    }
  }

  void onPress(Time time) {
    Pending press{time, Clock::now() + std::chrono::milliseconds(holdMs_.load()), cursor(), false};
    {
      std::lock_guard lock(mutex_);
      press.frozen = armed_ || held_ == time;
    }
    if (!press.frozen && pending_.empty()) return;  // under a grab of ours, or the tap is off
    pending_.push_back(press);
    selectRaw(true);
  }

  // The press waiting the longest is due now at the latest: its release came, or it moved.
  // Those behind it are still frozen behind it: they are due once it is let go.
  void onDue(Clock::time_point now) {
    if (!pending_.empty() && pending_.front().due > now) pending_.front().due = now;
  }

  void onMotion() {
    if (pending_.empty()) return;
    const auto now = Clock::now();
    if (now - lastLook_ < kCursorLook) return;
    lastLook_ = now;
    const auto at = cursor();
    const auto& from = pending_.front().at;
    if (at && from && std::hypot(at->x - from->x, at->y - from->y) > kDragDistance) onDue(now);
  }

  void checkDue() {
    while (!pending_.empty()) {
      Pending& first = pending_.front();
      bool decided = false;
      {
        std::lock_guard lock(mutex_);
        decided = !first.frozen || (decidedUpTo_ != 0 && notAfter(first.time, decidedUpTo_)) ||
                  (letGoUpTo_ != 0 && notAfter(first.time, letGoUpTo_));
        // A tap's thread that keeps up with a flood of input answers each press in turn: only
        // one that has gone quiet is stood in for.
        const auto now = Clock::now();
        if (!decided && (now < first.due + kPatience || now - lastSign_ < kQuiet)) return;
        if (!decided) letGo(first.time);
      }
      if (!decided) {
        if (!told_) {
          told_ = true;
          say("a middle press waited more than 0.25 s for the busy agent and went on to the application as you made "
              "it; the agent carries on");
        }
        if (wake_) wake_();
      }
      pending_.pop_front();
      if (!pending_.empty()) {
        // Frozen behind the one just let go: its time starts now.
        auto& next = pending_.front();
        next.due = std::max(next.due, Clock::now());
        next.frozen = true;
        next.at = cursor();
      }
    }
    selectRaw(false);
  }

  // With mutex_ held: the tap's thread cannot decide this press meanwhile.
  void letGo(Time press) {
    XLockDisplay(tapDisplay_);
    XAllowEvents(tapDisplay_, ReplayPointer, CurrentTime);
    XFlush(tapDisplay_);
    XUnlockDisplay(tapDisplay_);
    letGoUpTo_ = press;
  }

  // Where the cursor is: while the pointer is frozen the core position stands still, but the
  // cursor moves on, and XFixes knows where it is.
  std::optional<XPoint> cursor() {
    XFixesCursorImage* image = XFixesGetCursorImage(own_.get());
    if (!image) return std::nullopt;
    XPoint at{static_cast<short>(image->x), static_cast<short>(image->y)};
    XFree(image);
    return at;
  }

  unsigned logicalButton(unsigned physical) {
    if (buttonMap_.empty()) {
      unsigned char map[256];
      const int count = XGetPointerMapping(own_.get(), map, 256);
      buttonMap_.assign(map, map + std::max(count, 0));
    }
    return physical >= 1 && physical <= buttonMap_.size() ? buttonMap_[physical - 1] : physical;
  }

  // Raw buttons always; raw motion only while a press waits, the one time it tells anything.
  void selectRaw(bool motion) {
    if (motion == motionSelected_ && rawSelected_) return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    if (motion) XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(own_.get(), DefaultRootWindow(own_.get()), &mask, 1);
    XFlush(own_.get());
    rawSelected_ = true;
    motionSelected_ = motion;
  }

  Display* const tapDisplay_;
  DisplayCloser own_;
  const int xinputOpcode_;
  const int postingDevice_;
  const std::function<void()> wake_;
  std::atomic<int> holdMs_{350};
  std::atomic<bool> stop_{false};
  Pipe stopPipe_;

  mutable std::mutex mutex_;  // taken before the tap's display lock, never after
  bool armed_ = false;
  Time held_ = 0;
  bool holding_ = false;
  Time decidedUpTo_ = 0;
  Time letGoUpTo_ = 0;
  Clock::time_point lastSign_{};  // the tap's thread last told us anything

  // The thread's own.
  std::deque<Pending> pending_;
  std::vector<unsigned char> buttonMap_;
  Clock::time_point lastLook_{};
  bool rawSelected_ = false;
  bool motionSelected_ = false;
  bool told_ = false;
  std::condition_variable stopped_;
  std::thread thread_;  // last: start once everything else is in place
  std::thread beater_;
};

}  // namespace

std::unique_ptr<PressDeadline> PressDeadline::start(Display* tapDisplay, int postingDevice, std::function<void()> wake,
                                                    std::string& error) {
  Display* own = XOpenDisplay(DisplayString(tapDisplay));
  if (!own) {
    error = "no second connection to the X display";
    return nullptr;
  }
  int opcode = 0, event = 0, firstError = 0;
  int fixesEvent = 0, fixesError = 0;
  if (!XQueryExtension(own, "XInputExtension", &opcode, &event, &firstError) ||
      !XFixesQueryExtension(own, &fixesEvent, &fixesError)) {
    XCloseDisplay(own);
    error = "the X server lacks XInput or XFixes";
    return nullptr;
  }
  int major = 2, minor = 2;
  XIQueryVersion(own, &major, &minor);
  return std::make_unique<Deadline>(tapDisplay, own, opcode, postingDevice, std::move(wake));
}

}  // namespace mv::linux_platform
