// The one place where the kernel's input meets the seam's events: the kernel's buttons and
// keys become the seam's here and nowhere else.
#include "platform/evdev/evdev_tap.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/evdev/kernel_devices.h"
#include "platform/linux/poster_over.h"

namespace mv::linux_platform {

namespace {

// The tap and the backend call each other, so the backend is declared ahead and the tap members
// that use it are defined after both classes.
class Backend;

// The tap shares ownership of the backend, while the backend points back with a raw pointer, so
// the destructor has to take that pointer away. A tap displaced by a newer one stays a valid
// object, but its requests no longer reach the devices.
class EvdevTap final : public EventTap {
 public:
  EvdevTap(std::shared_ptr<Backend> backend, EventKinds kinds, EventTapCallback callback, void* userInfo)
      : backend_(std::move(backend)), kinds_(kinds), callback_(callback), userInfo_(userInfo) {}
  ~EvdevTap() override;

  void addToMainRunLoop() override;
  void enable(bool on) override;
  bool isEnabled() const override { return enabled_; }
  void setKeyInterest(const std::vector<Key>& keys) override;
  bool letPressThrough() override;
  void keepPress() override;

  // A new tap is enabled but not attached, so nothing is filtered before addToMainRunLoop.
  bool active() const { return attached_ && enabled_; }
  // The filter's verdict: true when it swallows.
  bool swallows(Event& event) {
    // Kinds the tap was not created for go on without the callback hearing of them.
    if (!kinds_.contains(event.kind)) return false;
    // Only null or not null counts: changes the callback makes to the event do not alter what goes
    // on.
    return callback_(event.kind, &event, userInfo_) == nullptr;
  }
  // The tap-off notice, which every tap gets.
  void stalled() {
    // This goes round the kinds_ check, so the notice arrives whatever kinds were asked for.
    Event pseudo;
    pseudo.kind = EventKind::kTapStalled;
    callback_(pseudo.kind, &pseudo, userInfo_);
  }

 private:
  std::shared_ptr<Backend> backend_;
  const EventKinds kinds_;
  const EventTapCallback callback_;
  void* const userInfo_;
  bool attached_ = false;
  bool enabled_ = true;  // a tap starts enabled
};

// Joins the service, the taps and the poster to one set of devices. They share it and may outlive
// the devices, which is why the forwarding methods check devices_ first.
class Backend final : public evdev::RouterFilter, public std::enable_shared_from_this<Backend> {
 public:
  Backend(MainQueue& queue, std::function<Point()> pointer) : queue_(queue), pointer_(std::move(pointer)) {}
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  bool open(std::string& error) {
    // weak_from_this works only once a shared_ptr owns the object, so this cannot move into the
    // constructor. The weak capture also keeps the backend from owning itself through its own
    // devices.
    devices_ = evdev::KernelDevices::connect(*this, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->wake();
    }, error);
    if (devices_) devices_->setFiltering(false);  // until a tap is active
    return devices_ != nullptr;
  }
  // Before the devices go: the reader thread may still post.
  void close() { devices_.reset(); }

  bool letPressThrough() { return devices_ && devices_->letPressThrough(); }
  void keepPress() {
    if (devices_) devices_->keepPress();
  }
  void setKeyInterest(const std::vector<uint16_t>& keys) {
    if (devices_) devices_->setKeyInterest(keys);
  }
  void postButton(uint16_t code, bool down) {
    if (devices_) devices_->postButton(code, down);
  }
  uint64_t motions() const { return devices_ ? devices_->motions() : 0; }

  // The tap that the filter is now; a newer one replaces it.
  void setTap(EvdevTap* tap) {
    tap_ = tap;
    update();
  }
  void dropTap(EvdevTap* tap) {
    // With taps A and then B created, destroying A must leave B in place.
    if (tap_ != tap) return;
    tap_ = nullptr;
    update();
  }
  void update() {
    if (!devices_) return;
    // The devices' state is worked out anew from the current tap, so this may be called after any
    // change, even one that changed nothing.
    const bool active = tap_ && tap_->active();
    devices_->setFiltering(active);
    // The interest is not restored when the tap becomes active again; the tap's user has to set it
    // once more.
    if (!active) devices_->setKeyInterest({});
  }
  bool isCurrent(const EvdevTap* tap) const { return tap_ == tap; }

  void catchUp() {
    if (devices_) devices_->drain();
  }

  // RouterFilter
  bool swallows(const evdev::FilterEvent& seen) override {
    // Checked again here, since the tap may have been disabled or dropped after the frame was
    // read.
    if (!tap_ || !tap_->active()) return false;
    Event event;
    switch (seen.kind) {
      case evdev::FilterEvent::kButtonDown: event = Event::mouse(EventKind::kButtonDown, seen.location, seen.button); break;
      case evdev::FilterEvent::kButtonUp: event = Event::mouse(EventKind::kButtonUp, seen.location, seen.button); break;
      case evdev::FilterEvent::kDrag: event = Event::mouse(EventKind::kDrag, seen.location, seen.button); break;
      case evdev::FilterEvent::kKeyDown:
        if (seen.key != KEY_ESC) return false;
        event = Event::keyboard(Key::kEscape, true, seen.location);
        break;
    }
    // The kernel reports no click counts, so a double click arrives as two single ones.
    event.clickCount = 1;
    return tap_->swallows(event);
  }
  Point pointer() override { return pointer_ ? pointer_() : Point{}; }
  // The helper stopped filtering for a while: the filter hears that its tap was off, and the
  // devices filter again as the tap is now.
  void givenUp() override {
    // The notice comes first because the callback may enable or disable its tap in answer;
    // update() then applies whatever state it left.
    if (tap_ && tap_->active()) tap_->stalled();
    update();
  }

 private:
  // From the reader thread: one drain on the main thread for any number of wakes before it.
  void wake() {
    // exchange returns the old value: of three wakes before the main thread gets round to it, the
    // first posts and the other two return here.
    if (wakePending_.exchange(true)) return;
    queue_.post([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      // Cleared before draining, so that a wake during the drain posts another one. Clearing it
      // afterwards could lose that wake and leave its frames waiting.
      self->wakePending_ = false;
      self->catchUp();
    });
  }

  MainQueue& queue_;
  const std::function<Point()> pointer_;
  std::unique_ptr<evdev::KernelDevices> devices_;
  EvdevTap* tap_ = nullptr;
  // Atomic because the reader thread sets it and the main thread clears it.
  std::atomic<bool> wakePending_{false};
};

EvdevTap::~EvdevTap() { backend_->dropTap(this); }

void EvdevTap::addToMainRunLoop() {
  attached_ = true;
  backend_->update();
}

void EvdevTap::enable(bool on) {
  // Remembered even for a displaced tap, but only the current one changes what the devices do.
  enabled_ = on;
  if (backend_->isCurrent(this)) backend_->update();
}

void EvdevTap::setKeyInterest(const std::vector<Key>& keys) {
  // Ignored before the tap is attached and enabled, so the interest has to be set after those
  // calls.
  if (!backend_->isCurrent(this) || !active()) return;
  // Escape is the one key passed on; a list without it clears the interest.
  const bool escape = std::find(keys.begin(), keys.end(), Key::kEscape) != keys.end();
  backend_->setKeyInterest(escape ? std::vector<uint16_t>{KEY_ESC} : std::vector<uint16_t>{});
}

bool EvdevTap::letPressThrough() { return backend_->isCurrent(this) && backend_->letPressThrough(); }

void EvdevTap::keepPress() {
  if (backend_->isCurrent(this)) backend_->keepPress();
}

// Its destructor closes the devices even while taps or the poster still hold the backend. Their
// later calls then find no devices and do nothing.
class EvdevTapService final : public EventTapService {
 public:
  explicit EvdevTapService(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
  ~EvdevTapService() override { backend_->close(); }

  std::shared_ptr<EventTap> createTap(EventKinds kinds, EventTapCallback callback, void* userInfo) override {
    // Refused before setTap, so a failed call leaves the current tap working.
    if (!callback) return nullptr;
    auto tap = std::make_shared<EvdevTap>(backend_, kinds, callback, userInfo);
    // The backend does not keep the tap alive: once the caller lets go of it, filtering stops.
    backend_->setTap(tap.get());
    return tap;
  }

 private:
  std::shared_ptr<Backend> backend_;
};

// The kernel's button for a button of the seam's; 0 for none.
uint16_t buttonCode(Button button) {
  switch (button) {
    case Button::kLeft: return BTN_LEFT;
    case Button::kRight: return BTN_RIGHT;
    case Button::kMiddle: return BTN_MIDDLE;
    default: break;
  }
  // Side buttons map by their distance from kBack: kBack gives BTN_SIDE and the one after it
  // BTN_EXTRA. The range ends before BTN_JOYSTICK, where another group of codes begins, so a
  // distance of 12 still has a code and 13 gives 0.
  const int extra = static_cast<int>(button) - static_cast<int>(Button::kBack);
  return extra < BTN_JOYSTICK - BTN_SIDE ? static_cast<uint16_t>(BTN_SIDE + extra) : 0;
}

class EvdevPoster final : public PosterOver {
 public:
  EvdevPoster(std::shared_ptr<Backend> backend, EventPoster& keys) : PosterOver(keys), backend_(std::move(backend)) {}

  std::optional<Event> createMouseEvent(const EventSource*, EventKind kind, Point location, Button button) override {
    return Event::mouse(kind, location, button);
  }

  void post(PostPoint where, const Event& event) override {
    if (event.kind == EventKind::kKeyDown || event.kind == EventKind::kKeyUp) return other_.post(where, event);
    // Drags and other kinds are dropped here without an error.
    if (event.kind != EventKind::kButtonDown && event.kind != EventKind::kButtonUp) return;
    // A button without a kernel code posts nothing.
    if (const uint16_t code = buttonCode(event.button)) backend_->postButton(code, event.kind == EventKind::kButtonDown);
  }
  // The virtual pointer's buttons are its own: a click there takes no held button along.
  bool heldButtonFollowsClicks() const override { return false; }

 private:
  std::shared_ptr<Backend> backend_;
};

}  // namespace

std::optional<KernelInput> createKernelInput(MainQueue& queue, std::function<Point()> pointer, EventPoster& keys,
                                             std::string& error) {
  auto backend = std::make_shared<Backend>(queue, std::move(pointer));
  if (!backend->open(error)) return std::nullopt;
  KernelInput input;
  // The service and the poster share the backend, but the service alone closes it: once taps is
  // destroyed, the poster's clicks go nowhere.
  input.taps = std::make_unique<EvdevTapService>(backend);
  input.poster = std::make_unique<EvdevPoster>(backend, keys);
  // Both functions hold the backend weakly, so copies of them may outlive it; catchUp then does
  // nothing and motions reports 0.
  input.catchUp = [weak = std::weak_ptr<Backend>(backend)] {
    if (auto self = weak.lock()) self->catchUp();
  };
  input.motions = [weak = std::weak_ptr<Backend>(backend)]() -> uint64_t {
    auto self = weak.lock();
    return self ? self->motions() : 0;
  };
  return input;
}

}  // namespace mv::linux_platform
