// The one place where the kernel's input meets the seam's events: button numbers, key codes
// and event types are translated here and nowhere else.
#include "platform/evdev/evdev_tap.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/evdev/kernel_devices.h"

namespace mv::linux_platform {

namespace {

constexpr int64_t kEscapeKeycode = 53;

class Backend;

class EvdevTap final : public EventTap {
 public:
  EvdevTap(std::shared_ptr<Backend> backend, uint64_t mask, EventTapCallback callback, void* userInfo)
      : backend_(std::move(backend)), mask_(mask), callback_(callback), userInfo_(userInfo) {}
  ~EvdevTap() override;

  void addToMainRunLoop() override;
  void enable(bool on) override;
  bool isEnabled() const override { return enabled_; }
  void setKeyInterest(const std::vector<int64_t>& keycodes) override;
  bool letPressThrough() override;
  void keepPress() override;

  bool active() const { return attached_ && enabled_; }
  // The filter's verdict: true when it swallows.
  bool swallows(uint32_t type, Event& event) {
    if (type >= 64 || !(mask_ & (1ull << type))) return false;
    return callback_(type, &event, userInfo_) == nullptr;
  }

 private:
  std::shared_ptr<Backend> backend_;
  const uint64_t mask_;
  const EventTapCallback callback_;
  void* const userInfo_;
  bool attached_ = false;
  bool enabled_ = true;  // a tap starts enabled
};

class Backend final : public evdev::RouterFilter, public std::enable_shared_from_this<Backend> {
 public:
  Backend(MainQueue& queue, std::function<Point()> pointer) : queue_(queue), pointer_(std::move(pointer)) {}
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  bool open(std::string& error) {
    devices_ = evdev::KernelDevices::open(*this, [weak = weak_from_this()] {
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

  // The tap that the filter is now; a newer one replaces it.
  void setTap(EvdevTap* tap) {
    tap_ = tap;
    update();
  }
  void dropTap(EvdevTap* tap) {
    if (tap_ != tap) return;
    tap_ = nullptr;
    update();
  }
  void update() {
    if (!devices_) return;
    const bool active = tap_ && tap_->active();
    devices_->setFiltering(active);
    if (!active) devices_->setKeyInterest({});
  }
  bool isCurrent(const EvdevTap* tap) const { return tap_ == tap; }

  void catchUp() {
    if (devices_) devices_->drain();
  }

  // RouterFilter
  bool swallows(const evdev::FilterEvent& seen) override {
    if (!tap_ || !tap_->active()) return false;
    Event event;
    event.location = seen.location;
    event.clickState = 1;
    using namespace event_type;
    switch (seen.kind) {
      case evdev::FilterEvent::kButtonDown:
      case evdev::FilterEvent::kButtonUp: {
        const bool down = seen.kind == evdev::FilterEvent::kButtonDown;
        if (seen.button == 1) {
          event.type = down ? kLeftMouseDown : kLeftMouseUp;
        } else {
          event.type = down ? kOtherMouseDown : kOtherMouseUp;
          event.buttonNumber = seen.button == 2 ? 2 : seen.button - 5;
        }
        break;
      }
      case evdev::FilterEvent::kDrag:
        event.type = kOtherMouseDragged;
        event.buttonNumber = 2;
        break;
      case evdev::FilterEvent::kKeyDown:
        if (seen.key != KEY_ESC) return false;
        event.type = kKeyDown;
        event.keycode = kEscapeKeycode;
        break;
    }
    return tap_->swallows(event.type, event);
  }
  Point pointer() override { return pointer_ ? pointer_() : Point{}; }

 private:
  // From the reader thread: one drain on the main thread for any number of wakes before it.
  void wake() {
    if (wakePending_.exchange(true)) return;
    queue_.post([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->wakePending_ = false;
      self->catchUp();
    });
  }

  MainQueue& queue_;
  const std::function<Point()> pointer_;
  std::unique_ptr<evdev::KernelDevices> devices_;
  EvdevTap* tap_ = nullptr;
  std::atomic<bool> wakePending_{false};
};

EvdevTap::~EvdevTap() { backend_->dropTap(this); }

void EvdevTap::addToMainRunLoop() {
  attached_ = true;
  backend_->update();
}

void EvdevTap::enable(bool on) {
  enabled_ = on;
  if (backend_->isCurrent(this)) backend_->update();
}

void EvdevTap::setKeyInterest(const std::vector<int64_t>& keycodes) {
  if (!backend_->isCurrent(this) || !active()) return;
  const bool escape = std::find(keycodes.begin(), keycodes.end(), kEscapeKeycode) != keycodes.end();
  backend_->setKeyInterest(escape ? std::vector<uint16_t>{KEY_ESC} : std::vector<uint16_t>{});
}

bool EvdevTap::letPressThrough() { return backend_->isCurrent(this) && backend_->letPressThrough(); }

void EvdevTap::keepPress() {
  if (backend_->isCurrent(this)) backend_->keepPress();
}

class EvdevTapService final : public EventTapService {
 public:
  explicit EvdevTapService(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
  ~EvdevTapService() override { backend_->close(); }

  std::shared_ptr<EventTap> createTap(uint64_t eventMask, EventTapCallback callback, void* userInfo) override {
    if (!callback) return nullptr;
    auto tap = std::make_shared<EvdevTap>(backend_, eventMask, callback, userInfo);
    backend_->setTap(tap.get());
    return tap;
  }

 private:
  std::shared_ptr<Backend> backend_;
};

// The kernel's button for a mouse event of the program's; 0 for none.
uint16_t buttonCode(const Event& event) {
  using namespace event_type;
  if (event.type == kLeftMouseDown || event.type == kLeftMouseUp) return BTN_LEFT;
  if (event.type != kOtherMouseDown && event.type != kOtherMouseUp) return 0;
  if (event.buttonNumber == static_cast<int64_t>(MouseButton::kCenter)) return BTN_MIDDLE;
  if (event.buttonNumber == static_cast<int64_t>(MouseButton::kRight)) return BTN_RIGHT;
  if (event.buttonNumber >= 3 && event.buttonNumber <= 7) return static_cast<uint16_t>(BTN_SIDE + event.buttonNumber - 3);
  return 0;
}

class EvdevPoster final : public EventPoster {
 public:
  EvdevPoster(std::shared_ptr<Backend> backend, EventPoster& keys) : backend_(std::move(backend)), keys_(keys) {}

  std::optional<EventSource> createSource(EventSourceState state) override { return keys_.createSource(state); }
  std::optional<Event> createMouseEvent(const EventSource*, uint32_t type, Point location,
                                        MouseButton button) override {
    return Event::mouse(type, location, button);
  }
  std::optional<Event> createKeyboardEvent(const EventSource* source, uint16_t keycode, bool keyDown) override {
    return keys_.createKeyboardEvent(source, keycode, keyDown);
  }
  std::optional<Event> createEvent() override { return keys_.createEvent(); }

  void post(EventTapLocation where, const Event& event) override {
    using namespace event_type;
    if (event.type == kKeyDown || event.type == kKeyUp) return keys_.post(where, event);
    if (const uint16_t code = buttonCode(event)) {
      backend_->postButton(code, event.type == kLeftMouseDown || event.type == kOtherMouseDown);
    }
  }

  bool prefersTypedText() override { return keys_.prefersTypedText(); }
  bool takesKeyStroke(uint16_t keycode, uint64_t flags) override { return keys_.takesKeyStroke(keycode, flags); }
  void watchFocus(std::function<void()> changed) override { keys_.watchFocus(std::move(changed)); }

 private:
  std::shared_ptr<Backend> backend_;
  EventPoster& keys_;
};

}  // namespace

std::optional<KernelInput> createKernelInput(MainQueue& queue, std::function<Point()> pointer, EventPoster& keys,
                                             std::string& error) {
  auto backend = std::make_shared<Backend>(queue, std::move(pointer));
  if (!backend->open(error)) return std::nullopt;
  KernelInput input;
  input.taps = std::make_unique<EvdevTapService>(backend);
  input.poster = std::make_unique<EvdevPoster>(backend, keys);
  input.catchUp = [weak = std::weak_ptr<Backend>(backend)] {
    if (auto self = weak.lock()) self->catchUp();
  };
  return input;
}

}  // namespace mv::linux_platform
