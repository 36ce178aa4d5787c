#include "platform/linux/x11_event_poster.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "platform/linux/linux_coordinates.h"
#include "platform/linux/x11_keymap.h"
#include "platform/linux/x11_keys.h"
#include "platform/linux/x11_session.h"

namespace mv::linux_platform {

namespace {

constexpr double kRestoreAfterSeconds = 1.0;
// How long a button press waits for another device to let go of the same button.
constexpr std::chrono::milliseconds kButtonPatience{250};

// The X button of one of the program's mouse events: the left button for the left-button
// types, otherwise by button number (2 is the middle button, 1 the right one, 3 and up the
// extra buttons 8, 9, ...).
std::optional<unsigned> xButton(const Event& event) {
  using namespace event_type;
  if (event.type == kLeftMouseDown || event.type == kLeftMouseUp) return 1;
  if (event.type != kOtherMouseDown && event.type != kOtherMouseUp) return std::nullopt;
  if (event.buttonNumber == 2) return 2;
  if (event.buttonNumber == 1) return 3;
  if (event.buttonNumber >= 3 && event.buttonNumber <= 250) return static_cast<unsigned>(event.buttonNumber + 5);
  return std::nullopt;
}

class X11Poster final : public EventPoster {
 public:
  X11Poster(X11Session& session, MainQueue& queue) : session_(session), queue_(queue), keymap_(session) {
    keymapListener_ = session_.addKeymapListener([this] { keymap_.reload(); });
  }
  X11Poster(const X11Poster&) = delete;
  X11Poster& operator=(const X11Poster&) = delete;
  ~X11Poster() override {
    sendPendingPress();
    XFlush(session_.display());
    if (restoreWork_) restoreWork_->cancel();
    session_.removeKeymapListener(keymapListener_);
  }

  std::optional<EventSource> createSource(EventSourceState state) override { return EventSource{state}; }

  std::optional<Event> createMouseEvent(const EventSource*, uint32_t type, Point location,
                                        MouseButton button) override {
    return Event::mouse(type, location, button);
  }

  std::optional<Event> createKeyboardEvent(const EventSource*, uint16_t keycode, bool keyDown) override {
    return Event::keyboard(keycode, keyDown, pointer());
  }

  std::optional<Event> createEvent() override {
    Event event;
    event.location = pointer();
    return event;
  }

  void post(EventTapLocation, const Event& event) override {
    using namespace event_type;
    if (auto button = xButton(event)) {
      postButton(*button, event.type == kLeftMouseDown || event.type == kOtherMouseDown, event.location);
      XFlush(session_.display());
      return;
    }
    sendPendingPress();  // whatever else is posted comes after it
    switch (event.type) {
      case kKeyDown:
      case kKeyUp: postKey(event, event.type == kKeyDown); break;
      case kOtherMouseDragged: postMotion(event.location); break;
      default: break;
    }
    XFlush(session_.display());
  }

 private:
  Point pointer() {
    const auto now = session_.queryPointer();
    return eventFromRoot(currentDesktopLayout(), now.x, now.y);
  }

  void postMotion(Point location) {
    const RootPoint at = rootFromEvent(currentDesktopLayout(), location);
    session_.fakeMotion(at.x, at.y);
  }

  // A press waits for what comes next: its release, posted next as a click usually is, goes
  // out with it in one batch, so that nothing of the user's comes between the two. Anything
  // else posted, or the end of the current turn of the event loop, sends the press alone.
  void postButton(unsigned button, bool press, Point location) {
    if (press) {
      sendPendingPress();
      pendingPress_ = PendingPress{button, location};
      if (!pendingFlushQueued_) {
        pendingFlushQueued_ = true;
        queue_.post([weak = std::weak_ptr<bool>(alive_), this] {
          if (weak.expired()) return;
          pendingFlushQueued_ = false;
          sendPendingPress();
          XFlush(session_.display());
        });
      }
      return;
    }
    const RootPoint at = rootFromEvent(currentDesktopLayout(), location);
    if (pendingPress_ && pendingPress_->button == button) {
      const RootPoint from = rootFromEvent(currentDesktopLayout(), pendingPress_->location);
      pendingPress_.reset();
      session_.postClick(button, from, at, kButtonPatience);
      return;
    }
    sendPendingPress();
    // The press never went out: neither does its release, which could only end another's.
    if (droppedPresses_.erase(button)) return;
    session_.postRelease(button, at);
  }

  void sendPendingPress() {
    if (!pendingPress_) return;
    const PendingPress press = *pendingPress_;
    pendingPress_.reset();
    if (!session_.postPress(press.button, rootFromEvent(currentDesktopLayout(), press.location), kButtonPatience)) {
      droppedPresses_.insert(press.button);
    }
  }

  void postKey(const Event& event, bool down) {
    if (!event.unicodeString.empty()) {
      if (down) type(codePoints(event.unicodeString));
      return;
    }
    auto stroke = translateKeyStroke(static_cast<uint16_t>(event.keycode), event.flags);
    if (!stroke) return;
    std::vector<KeyCode> codes;
    for (KeySymbol sym : stroke->modifiers) {
      if (auto code = keymap_.keycodeFor(sym)) codes.push_back(*code);
    }
    auto key = keymap_.keycodeFor(stroke->key);
    if (!key) return;
    codes.push_back(*key);
    if (!down) std::reverse(codes.begin(), codes.end());
    GrabControl* grabs = session_.grabControl();
    if (grabs) grabs->suspendFor(down ? InputKind::kKeyPress : InputKind::kKeyRelease, *key, 0);
    for (KeyCode code : codes) session_.fakeKey(code, down);
    if (grabs) grabs->resume(nullptr);
    scheduleRestore();
  }

  // The layout's own keys type what they show only in its first group and while the user
  // holds no modifier (NumLock aside); otherwise everything goes through spare keycodes.
  bool layoutKeysUsable() {
    XkbStateRec state{};
    if (XkbGetState(session_.display(), XkbUseCoreKbd, &state) == Success && state.group != 0) return false;
    const unsigned held = session_.queryPointer().mask &
                          (ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask);
    return (held & ~session_.numLockMask()) == 0;
  }

  void type(const std::u32string& text) {
    std::vector<KeySym> syms;
    for (char32_t c : text) {
      if (auto sym = keysymForCodePoint(c)) syms.push_back(*sym);
    }
    if (syms.empty()) return;
    // The layout's shifted keysyms need its Shift key; without one, spare keycodes type all.
    const KeyCode shift = keymap_.keycodeFor(XK_Shift_L).value_or(0);
    const bool layoutKeys = shift != 0 && layoutKeysUsable();
    std::span<const KeySym> rest(syms);
    while (!rest.empty()) {
      const auto keys = keymap_.prepare(rest, layoutKeys);
      if (keys.empty()) break;  // no spare keycode at all: the rest cannot be typed
      for (const auto& key : keys) {
        const bool shifted = key.shift;
        if (shifted) session_.fakeKey(shift, true);
        session_.fakeKey(key.code, true);
        session_.fakeKey(key.code, false);
        if (shifted) session_.fakeKey(shift, false);
      }
      rest = rest.subspan(keys.size());
    }
    scheduleRestore();
  }

  void scheduleRestore() {
    if (!keymap_.hasBindings()) return;
    if (restoreWork_) restoreWork_->cancel();
    restoreWork_ = std::make_shared<WorkItem>([this] { keymap_.restore(); });
    queue_.postAfter(kRestoreAfterSeconds, restoreWork_);
  }

  struct PendingPress {
    unsigned button;
    Point location;
  };

  X11Session& session_;
  MainQueue& queue_;
  X11Keymap keymap_;
  WorkItemRef restoreWork_;
  int keymapListener_ = 0;
  std::optional<PendingPress> pendingPress_;
  bool pendingFlushQueued_ = false;
  std::set<unsigned> droppedPresses_;  // X buttons whose press was given up on
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<EventPoster> createX11EventPoster(X11Session& session, MainQueue& queue) {
  return std::make_unique<X11Poster>(session, queue);
}

}  // namespace mv::linux_platform
