#include "platform/sim/sim_services.h"

#include "platform/sim/trace.h"

namespace mv::sim {

std::optional<std::string> SimLocale::displayName(std::string_view identifier) {
  auto it = names.find(identifier);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

SimScreens::SimScreens() : list{Screen{Rect{{0, 0}, {1440, 900}}, Rect{{0, 0}, {1440, 875}}}} {}

std::optional<Screen> SimScreens::mainScreen() {
  if (list.empty()) return std::nullopt;
  return list.front();
}

Point SimScreens::toScreen(Point p) const {
  double primaryHeight = list.empty() ? 0 : list.front().frame.size.height;
  return Point{p.x, primaryHeight - p.y};
}

Point SimScreens::mouseLocation() { return toScreen(pointer); }

std::string eventTypeName(uint32_t type) {
  using namespace event_type;
  switch (type) {
    case kLeftMouseDown: return "left-down";
    case kLeftMouseUp: return "left-up";
    case kKeyDown: return "key-down";
    case kKeyUp: return "key-up";
    case kOtherMouseDown: return "other-down";
    case kOtherMouseUp: return "other-up";
    case kOtherMouseDragged: return "other-dragged";
    case kTapDisabledByTimeout: return "tap-disabled-timeout";
    case kTapDisabledByUserInput: return "tap-disabled-user";
    default: return std::to_string(type);
  }
}

class SimEventTaps::Tap final : public EventTap {
 public:
  Tap(Trace& trace, uint64_t mask, EventTapCallback callback, void* userInfo)
      : mask(mask), callback(callback), userInfo(userInfo), trace_(trace) {}
  void addToMainRunLoop() override { attached = true; }
  void enable(bool on) override {
    if (on && !enabled) trace_.line("tap enabled");
    enabled = on;
  }
  bool isEnabled() const override { return enabled; }
  // Every key reaches the simulated tap; the hint changes nothing here.
  void setKeyInterest(const std::vector<int64_t>&) override {}

  const uint64_t mask;
  const EventTapCallback callback;
  void* const userInfo;
  bool attached = false;
  bool enabled = true;

 private:
  Trace& trace_;
};

std::shared_ptr<EventTap> SimEventTaps::createTap(uint64_t eventMask, EventTapCallback callback, void* userInfo) {
  if (!trusted || failCreation || !callback) {
    trace_.line("tap failed");
    return nullptr;
  }
  // A new tap replaces the old one; the simulated system serves only the newest.
  tap_ = std::make_shared<Tap>(trace_, eventMask, callback, userInfo);
  trace_.line("tap installed");
  return tap_;
}

void SimEventTaps::deliver(Event event) {
  if (!tap_ || !tap_->attached || !tap_->enabled) return;
  if (event.type >= 64 || !(tap_->mask & (1ull << event.type))) return;
  const bool marked = event.sourceUserData == kSyntheticMarker;
  const uint32_t type = event.type;
  Event* verdict = tap_->callback(type, &event, tap_->userInfo);
  trace_.line((verdict ? "pass " : "swallow ") + eventTypeName(type) + (marked ? " marked" : ""));
}

void SimEventTaps::disable(uint32_t pseudoType) {
  // Only a running tap can be turned off, and only a running tap hears of it.
  if (!tap_ || !tap_->attached || !tap_->enabled) return;
  tap_->enabled = false;
  Event pseudo;
  pseudo.type = pseudoType;
  Event* verdict = tap_->callback(pseudoType, &pseudo, tap_->userInfo);
  trace_.line((verdict ? "pass " : "swallow ") + eventTypeName(pseudoType));
}

std::optional<Event> SimEventPoster::createMouseEvent(const EventSource*, uint32_t type, Point location,
                                                      MouseButton button) {
  return Event::mouse(type, location, button);
}

std::optional<Event> SimEventPoster::createKeyboardEvent(const EventSource*, uint16_t keycode, bool keyDown) {
  return Event::keyboard(keycode, keyDown, screens_.pointer);
}

std::optional<Event> SimEventPoster::createEvent() {
  Event e;
  e.location = screens_.pointer;
  return e;
}

namespace {
std::string utf16ToUtf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}
}  // namespace

void SimEventPoster::post(EventTapLocation, const Event& event) {
  const bool keyboard = event.type == event_type::kKeyDown || event.type == event_type::kKeyUp;
  std::string text = "post " + eventTypeName(event.type) + ' ';
  if (keyboard) {
    text += std::to_string(event.keycode) + " flags=" + Trace::hex(event.flags);
    if (!event.unicodeString.empty()) text += " text=" + Trace::quote(utf16ToUtf8(event.unicodeString));
  } else {
    text += Trace::number(event.location.x) + ' ' + Trace::number(event.location.y) +
            " button=" + std::to_string(event.buttonNumber);
    // A posted mouse event moves the pointer to its location, as on the real system.
    screens_.pointer = event.location;
  }
  trace_.line(text);
  posted_.push_back(event);
}

void SimEventPoster::deliverPosted() {
  while (!posted_.empty()) {
    Event e = std::move(posted_.front());
    posted_.pop_front();
    taps_.deliver(std::move(e));
  }
}

}  // namespace mv::sim
