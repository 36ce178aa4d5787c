#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry.h"

namespace mv {

// What one input event is. Each backend translates its own events into these.
enum class EventKind : uint8_t {
  kNone,        // no input: a position only (EventPoster::createEvent)
  kButtonDown,  // a pointer button went down (Event::button)
  kButtonUp,
  kDrag,        // the pointer moved while a button is held (Event::button: that button)
  kKeyDown,
  kKeyUp,
  // The system turned the tap off: the tap, or what it relies on, did not get its turn in time
  // (X11: another client holds the middle button's grab; or, with Event::button kMiddle, the
  // filter did not decide about a held press in time, and the press went on without it).
  kTapStalled,
  // The system turned the tap off for the user's input or another program's (X11: another
  // client took the pointer grab while the middle button is down).
  kTapPreempted,
};

// A set of event kinds, as a tap listens to them.
class EventKinds {
 public:
  constexpr EventKinds() = default;
  constexpr EventKinds(std::initializer_list<EventKind> kinds) {
    for (EventKind kind : kinds) bits_ |= bit(kind);
  }
  constexpr bool contains(EventKind kind) const { return (bits_ & bit(kind)) != 0; }
  friend constexpr bool operator==(EventKinds, EventKinds) = default;

 private:
  static constexpr uint16_t bit(EventKind kind) { return static_cast<uint16_t>(1u << static_cast<unsigned>(kind)); }
  uint16_t bits_ = 0;
};

// The kinds the program's tap listens to. The tap-off notices come whatever the set.
inline constexpr EventKinds kTapEventKinds{EventKind::kButtonDown, EventKind::kButtonUp, EventKind::kDrag,
                                           EventKind::kKeyDown};

// A pointer button. The extra buttons after kForward carry the numbers that follow it
// (Button{5}, Button{6}...), as many as the device has.
enum class Button : uint8_t { kLeft = 0, kRight = 1, kMiddle = 2, kBack = 3, kForward = 4 };

// The keys the program names: its own shortcuts and the palette's keys, in a US layout's
// places. A key the program has no name for comes as a key event without a key.
enum class Key : uint8_t {
  kA, kB, kC, kD, kE, kF, kG, kH, kI, kJ, kK, kL, kM,
  kN, kO, kP, kQ, kR, kS, kT, kU, kV, kW, kX, kY, kZ,
  k0, k1, k2, k3, k4, k5, k6, k7, k8, k9,
  kEscape, kReturn, kTab, kSpace,
  kBackspace,  // deletes backwards
  kDelete,     // deletes forwards
  kHome, kEnd, kPageUp, kPageDown,
  kLeft, kRight, kUp, kDown,  // the last: backends' key tables are checked against it
};

// A modifier held with a key or a click. Shift, Ctrl, Alt and Super are the keys of those
// names. Command is a role: the modifier the program's shortcuts use (Select all, Copy,
// Paste...). Each backend gives the role to one of its keys or to a key of its own; a set may
// hold Command and the key that plays it both, and they are one key then.
enum class Modifier : uint8_t { kShift, kCtrl, kAlt, kSuper, kCommand };

class Modifiers {
 public:
  constexpr Modifiers() = default;
  constexpr Modifiers(Modifier modifier) : bits_(bit(modifier)) {}  // implicit: one modifier is a set of one

  constexpr bool empty() const { return bits_ == 0; }
  constexpr bool has(Modifier modifier) const { return (bits_ & bit(modifier)) != 0; }
  // Every modifier of `other` is in this set.
  constexpr bool includes(Modifiers other) const { return (bits_ & other.bits_) == other.bits_; }
  constexpr bool intersects(Modifiers other) const { return (bits_ & other.bits_) != 0; }
  constexpr Modifiers without(Modifiers other) const { return Modifiers(static_cast<uint8_t>(bits_ & ~other.bits_)); }
  constexpr Modifiers& operator|=(Modifiers other) {
    bits_ = static_cast<uint8_t>(bits_ | other.bits_);
    return *this;
  }
  friend constexpr Modifiers operator|(Modifiers a, Modifiers b) { return a |= b; }
  friend constexpr bool operator==(Modifiers, Modifiers) = default;

 private:
  explicit constexpr Modifiers(uint8_t bits) : bits_(bits) {}
  static constexpr uint8_t bit(Modifier modifier) { return static_cast<uint8_t>(1u << static_cast<unsigned>(modifier)); }
  uint8_t bits_ = 0;
};

inline constexpr Modifiers operator|(Modifier a, Modifier b) { return Modifiers(a) | b; }

// Written into the source tag of every event the program posts, and compared with that tag of
// every event its tap sees. One value throughout: "Murmvane" in ASCII.
inline constexpr int64_t kSyntheticMarker = 0x4D75726D76616E65;

// One input event. The tap hands events to the filter by pointer; the filter returns the same
// pointer to let an event through, or null to swallow it.
struct Event {
  EventKind kind = EventKind::kNone;
  Point location;  // event coordinates
  Modifiers modifiers;
  int64_t clickCount = 0;          // of a button event: 1 for a single click, 2 for a double...
  Button button = Button::kLeft;   // of a button event or a drag
  std::optional<Key> key;          // of a key event, when it is a key the program names
  int64_t sourceTag = 0;           // what the event's maker marked it with
  std::u16string text;             // text a keyboard event types, if any

  // A fresh button event or drag of `kind` with that button at `location` (event coordinates).
  static Event mouse(EventKind kind, Point location, Button button) {
    Event e;
    e.kind = kind;
    e.location = location;
    e.button = button;
    return e;
  }
  // A fresh key down or up for `key` (none: a key event that only types its text), at the
  // pointer's `location`.
  static Event keyboard(std::optional<Key> key, bool keyDown, Point location = {}) {
    Event e;
    e.kind = keyDown ? EventKind::kKeyDown : EventKind::kKeyUp;
    e.location = location;
    e.key = key;
    return e;
  }
};

// Whose modifier and button state the events of a source start from: the session's, combined
// from every source, or the input devices' alone.
enum class SourceState : uint8_t { kSession, kDevices };

struct EventSource {
  SourceState state = SourceState::kDevices;
};

// Where a posted event enters the system's input stream: where the devices' input enters,
// ahead of every tap, or where the session's input does.
enum class PostPoint : uint8_t { kDevices, kSession };

// Creating and posting events. Creation can fail; the caller skips an event it cannot make.
class EventPoster {
 public:
  virtual ~EventPoster() = default;
  virtual std::optional<EventSource> createSource(SourceState state) = 0;
  virtual std::optional<Event> createMouseEvent(const EventSource* source, EventKind kind, Point location,
                                                Button button) = 0;
  virtual std::optional<Event> createKeyboardEvent(const EventSource* source, std::optional<Key> key,
                                                   bool keyDown) = 0;
  // An event with no source: its location is the pointer's position now (event coordinates).
  virtual std::optional<Event> createEvent() = 0;
  virtual void post(PostPoint where, const Event& event) = 0;
  // True when a click posted while the user holds another button takes that button along: the
  // click's target then receives the held button's release as well (X11: the click's implicit
  // grab lasts until every button is up). A click meant to focus waits for the release there.
  virtual bool heldButtonFollowsClicks() const { return false; }

  // The application with the keyboard focus, as far as the program's key strokes go.
  //   prefersTypedText: it has no key of its own that pastes the pasteboard (xterm and its kin
  //   as they come), so text is better typed into it than pasted.
  //   takesKeyStroke: the stroke (key and modifiers as given to createKeyboardEvent) reaches it
  //   as the command it stands for. False where it would arrive as something else, a terminal
  //   reading Control-letter as a control character: the poster then posts nothing for it, and
  //   the palette shows that key disabled.
  //   watchFocus: calls `changed` on the main thread whenever the keyboard focus may have moved
  //   to another application, from now until the next call; an empty function stops that.
  virtual bool prefersTypedText() { return false; }
  virtual bool takesKeyStroke(Key /*key*/, Modifiers /*modifiers*/) { return true; }
  virtual void watchFocus(std::function<void()> /*changed*/) {}
};

// The C-compatible filter of a tap. userInfo is what was passed at creation and is not owned
// by the tap.
using EventTapCallback = Event* (*)(EventKind kind, Event* event, void* userInfo);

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
  // The keys the filter currently acts on (Escape while a recording runs, nothing otherwise).
  // A platform that must grab keys to see them grabs exactly these; one that sees every key
  // anyway may ignore the hint. Key events are still delivered through the callback.
  virtual void setKeyInterest(const std::vector<Key>& keys) = 0;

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
  // How long after a swallowed press the filter decides at the latest (its hold deadline). A
  // platform that holds presses back may let one through by itself when the filter does not
  // answer within a bound past that; it then says kTapStalled with the middle button, and the
  // press is gone from the filter.
  virtual void setHoldDelay(double /*seconds*/) {}
};

class EventTapService {
 public:
  virtual ~EventTapService() = default;
  // Null when the process may not watch input (no Accessibility trust) or the tap cannot be
  // made. The tap starts enabled.
  virtual std::shared_ptr<EventTap> createTap(EventKinds kinds, EventTapCallback callback, void* userInfo) = 0;
};

}  // namespace mv
