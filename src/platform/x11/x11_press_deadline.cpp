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
// Far more kept presses than the tap can have left to read when it comes back.
constexpr size_t kKeptRemembered = 256;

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

  void publish(bool armed, PressId held, bool holding) override {
    std::lock_guard lock(mutex_);
    lastSign_ = Clock::now();
    armed_ = armed;
    held_ = held;
    holding_ = holding;
  }

  Verdict decide(PressId press, const std::function<void()>& allow) override {
    std::lock_guard lock(mutex_);
    const Verdict here = verdictHere(press);
    if (here != Verdict::kTap) return here;
    if (decidedUpTo_.time == 0 || notAfter(decidedUpTo_, press)) decidedUpTo_ = press;
    allow();
    return Verdict::kTap;
  }

  Verdict decidedHere(PressId press) const override {
    std::lock_guard lock(mutex_);
    return verdictHere(press);
  }

  PressId letGoUpTo() const override {
    std::lock_guard lock(mutex_);
    return letGoUpTo_;
  }

 private:
  struct Pending {
    PressId id;             // its server time is its core press's too
    Clock::time_point due;  // when the verdict is due at the latest
    std::optional<XPoint> at;
    bool frozen;            // the tap froze the pointer for it, or could have
    bool released = false;
    bool chord = false;  // the left button went down while it was held
  };

  // With mutex_ held.
  Verdict verdictHere(PressId press) const {
    if (std::find(kept_.begin(), kept_.end(), press) != kept_.end()) return Verdict::kKept;
    if (letGoUpTo_.time != 0 && notAfter(press, letGoUpTo_)) return Verdict::kLetGo;
    return Verdict::kTap;
  }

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
        wakeAt = std::min(wakeAt, std::max(pending_.front().due + patience(pending_.front()), quietFrom));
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
      if (type == XI_RawButtonPress && button == 2) onPress(presses_.next(time));
      if (type == XI_RawButtonRelease && button == 2) onRelease();
      if (type == XI_RawButtonPress && button == 1) onLeftPress();
      if (type == XI_RawMotion) onMotion();
    }
  }

  void onPress(PressId id) {
    Pending press{id, Clock::now() + std::chrono::milliseconds(holdMs_.load()), cursor(), false};
    {
      std::lock_guard lock(mutex_);
      press.frozen = armed_ || held_ == id;
    }
    if (!press.frozen && pending_.empty()) return;  // under a grab of ours, or the tap is off
    pending_.push_back(press);
    selectRaw(true);
  }

  // The newest press that is down has its release; the one waiting the longest is due now.
  void onRelease() {
    auto down = std::find_if(pending_.rbegin(), pending_.rend(), [](const Pending& p) { return !p.released; });
    if (down != pending_.rend()) down->released = true;
    onDue(Clock::now());
  }

  // A left press while the newest press is down makes that one a chord, due at once.
  void onLeftPress() {
    if (pending_.empty() || pending_.back().released) return;
    pending_.back().chord = true;
    if (pending_.size() == 1) onDue(Clock::now());
  }

  // How long the tap may take past a press's due time. A chord's verdict is known: only a
  // thread that has gone quiet is waited for.
  static Clock::duration patience(const Pending& press) {
    return press.chord ? Clock::duration::zero() : Clock::duration(kPatience);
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
        decided = !first.frozen || (decidedUpTo_.time != 0 && notAfter(first.id, decidedUpTo_)) ||
                  verdictHere(first.id) != Verdict::kTap;
        // A tap's thread that keeps up with a flood of input answers each press in turn: only
        // one that has gone quiet is stood in for.
        const auto now = Clock::now();
        if (!decided && (now < first.due + patience(first) || now - lastSign_ < kQuiet)) return;
        if (!decided) letGo(first);
      }
      if (!decided && !first.chord) {
        if (!told_) {
          told_ = true;
          say("a middle press waited more than 0.25 s for the busy agent and went on to the application as you made "
              "it; the agent carries on");
        }
        if (wake_) wake_();
      }
      pending_.pop_front();
      if (!pending_.empty()) {
        // Frozen behind the one just let go: its time starts now, and it is due at once when
        // its release or a left press came meanwhile.
        auto& next = pending_.front();
        next.due = next.released || next.chord ? Clock::now() : std::max(next.due, Clock::now());
        next.frozen = true;
        next.at = cursor();
      }
    }
    selectRaw(false);
  }

  // With mutex_ held: the tap's thread cannot decide this press meanwhile. A chord is the
  // filter's whatever it is busy with, and stays swallowed: only the pointer goes on.
  void letGo(const Pending& press) {
    XLockDisplay(tapDisplay_);
    XAllowEvents(tapDisplay_, press.chord ? AsyncPointer : ReplayPointer, CurrentTime);
    XFlush(tapDisplay_);
    XUnlockDisplay(tapDisplay_);
    if (press.chord) {
      kept_.push_back(press.id);
      if (kept_.size() > kKeptRemembered) kept_.pop_front();
    } else {
      letGoUpTo_ = press.id;
    }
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
  PressId held_;
  bool holding_ = false;
  PressId decidedUpTo_;
  PressId letGoUpTo_;
  std::deque<PressId> kept_;  // the newest presses kept from here
  Clock::time_point lastSign_{};  // the tap's thread last told us anything

  // The thread's own.
  std::deque<Pending> pending_;
  PressCounter presses_;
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
