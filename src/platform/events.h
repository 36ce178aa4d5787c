#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry.h"

namespace mv {

// Event types, numbered as the event services number them.
namespace event_type {
inline constexpr uint32_t kLeftMouseDown = 1;
inline constexpr uint32_t kLeftMouseUp = 2;
inline constexpr uint32_t kKeyDown = 10;
inline constexpr uint32_t kKeyUp = 11;
inline constexpr uint32_t kOtherMouseDown = 25;
inline constexpr uint32_t kOtherMouseUp = 26;
inline constexpr uint32_t kOtherMouseDragged = 27;
inline constexpr uint32_t kTapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr uint32_t kTapDisabledByUserInput = 0xFFFFFFFF;
}  // namespace event_type

// The types the program's tap listens to: 1, 2, 10, 25, 26 and 27.
inline constexpr uint64_t kTapEventMask = (1ull << event_type::kLeftMouseDown) | (1ull << event_type::kLeftMouseUp) |
                                          (1ull << event_type::kKeyDown) | (1ull << event_type::kOtherMouseDown) |
                                          (1ull << event_type::kOtherMouseUp) |
                                          (1ull << event_type::kOtherMouseDragged);
static_assert(kTapEventMask == 0x0E000406);

enum class EventField : uint32_t {
  kMouseEventClickState = 1,
  kMouseEventButtonNumber = 3,
  kKeyboardEventKeycode = 9,
  kEventSourceUserData = 42,
};

enum class MouseButton : int64_t { kLeft = 0, kRight = 1, kCenter = 2 };

// Modifier flag masks of keyboard events.
namespace event_flags {
inline constexpr uint64_t kShift = 0x20000;
inline constexpr uint64_t kControl = 0x40000;
inline constexpr uint64_t kAlternate = 0x80000;
inline constexpr uint64_t kCommand = 0x100000;
// A desktop's fourth modifier where Command is not one of its own keys (Linux: Super). The
// program's shortcuts never carry it; a sticky modifier of the palette may.
inline constexpr uint64_t kSuper = 0x1000000;
}  // namespace event_flags

// Written into the source user-data field of every event the program posts, and compared with
// that field of every event its tap sees. One value throughout: "Murmvane" in ASCII.
inline constexpr int64_t kSyntheticMarker = 0x4D75726D76616E65;

// One input event. The tap hands events to the filter by pointer; the filter returns the same
// pointer to let an event through, or null to swallow it.
struct Event {
  uint32_t type = 0;
  Point location;  // event coordinates
  uint64_t flags = 0;
  int64_t clickState = 0;
  int64_t buttonNumber = 0;
  int64_t keycode = 0;
  int64_t sourceUserData = 0;
  std::u16string unicodeString;  // text a keyboard event types, if any

  // A fresh mouse event of `type` with that button at `location` (event coordinates).
  static Event mouse(uint32_t type, Point location, MouseButton button) {
    Event e;
    e.type = type;
    e.location = location;
    e.buttonNumber = static_cast<int64_t>(button);
    return e;
  }
  // A fresh key down or up for `keycode`, at the pointer's `location`.
  static Event keyboard(uint16_t keycode, bool keyDown, Point location = {}) {
    Event e;
    e.type = keyDown ? event_type::kKeyDown : event_type::kKeyUp;
    e.location = location;
    e.keycode = keycode;
    return e;
  }

  int64_t integerValueField(EventField field) const {
    switch (field) {
      case EventField::kMouseEventClickState: return clickState;
      case EventField::kMouseEventButtonNumber: return buttonNumber;
      case EventField::kKeyboardEventKeycode: return keycode;
      case EventField::kEventSourceUserData: return sourceUserData;
    }
    return 0;
  }
  void setIntegerValueField(EventField field, int64_t value) {
    switch (field) {
      case EventField::kMouseEventClickState: clickState = value; break;
      case EventField::kMouseEventButtonNumber: buttonNumber = value; break;
      case EventField::kKeyboardEventKeycode: keycode = value; break;
      case EventField::kEventSourceUserData: sourceUserData = value; break;
    }
  }
};

enum class EventSourceState : int32_t { kCombinedSession = 0, kHIDSystem = 1 };

struct EventSource {
  EventSourceState state = EventSourceState::kHIDSystem;
};

// Where a posted event enters the system's input stream.
enum class EventTapLocation : uint32_t { kHID = 0, kSession = 1 };

// Creating and posting events. Creation can fail; the caller skips an event it cannot make.
class EventPoster {
 public:
  virtual ~EventPoster() = default;
  virtual std::optional<EventSource> createSource(EventSourceState state) = 0;
  virtual std::optional<Event> createMouseEvent(const EventSource* source, uint32_t type, Point location,
                                                MouseButton button) = 0;
  virtual std::optional<Event> createKeyboardEvent(const EventSource* source, uint16_t keycode, bool keyDown) = 0;
  // An event with no source: its location is the pointer's position now (event coordinates).
  virtual std::optional<Event> createEvent() = 0;
  virtual void post(EventTapLocation where, const Event& event) = 0;
  // True when a click posted while the user holds another button takes that button along: the
  // click's target then receives the held button's release as well (X11: the click's implicit
  // grab lasts until every button is up). A click meant to focus waits for the release there.
  virtual bool heldButtonFollowsClicks() const { return false; }

  // The application with the keyboard focus, as far as the program's key strokes go.
  //   prefersTypedText: it has no key of its own that pastes the pasteboard (xterm and its kin
  //   as they come), so text is better typed into it than pasted.
  //   takesKeyStroke: the stroke (key code and flags as given to createKeyboardEvent) reaches it
  //   as the command it stands for. False where it would arrive as something else, a terminal
  //   reading Control-letter as a control character: the poster then posts nothing for it, and
  //   the palette shows that key disabled.
  //   watchFocus: calls `changed` on the main thread whenever the keyboard focus may have moved
  //   to another application, from now until the next call; an empty function stops that.
  virtual bool prefersTypedText() { return false; }
  virtual bool takesKeyStroke(uint16_t /*keycode*/, uint64_t /*flags*/) { return true; }
  virtual void watchFocus(std::function<void()> /*changed*/) {}
};

// The C-compatible filter of a tap. userInfo is what was passed at creation and is not owned
// by the tap.
using EventTapCallback = Event* (*)(uint32_t type, Event* event, void* userInfo);

// An installed, active, session-wide tap at the head of the stream.
class EventTap {
 public:
  virtual ~EventTap() = default;
  // Delivers the tap's events on the main thread from now on.
  virtual void addToMainRunLoop() = 0;
  // While disabled the callback is called for nothing, not even the system's notice that it
  // turned the tap off: a disabled tap may outlive the object its userInfo points to.
  virtual void enable(bool on) = 0;
  virtual bool isEnabled() const = 0;
  // The key codes the filter currently acts on (Esc while a recording runs, nothing otherwise).
  // A platform that must grab keys to see them grabs exactly these; one that sees every key
  // anyway may ignore the hint. Key events are still delivered through the callback.
  virtual void setKeyInterest(const std::vector<int64_t>& keycodes) = 0;

  // The filter swallowed a middle press and has decided about it since; exactly one of these
  // follows each swallowed press. A platform that holds such a press back until told (X11
  // freezes the pointer for it) carries the decision out; one that cannot keep a press waiting
  // ignores both.
  //   letPressThrough: the press goes on to the applications as the user made it, with what the
  //   filter swallowed after it (motion, the release). False when this tap cannot: the caller
  //   posts a replacement.
  //   keepPress: the press stays swallowed; what follows it comes to the filter as it happens.
  virtual bool letPressThrough() { return false; }
  virtual void keepPress() {}
};

class EventTapService {
 public:
  virtual ~EventTapService() = default;
  // Null when the process may not watch input (no Accessibility trust) or the tap cannot be
  // made. The tap starts enabled.
  virtual std::shared_ptr<EventTap> createTap(uint64_t eventMask, EventTapCallback callback, void* userInfo) = 0;
};

}  // namespace mv
