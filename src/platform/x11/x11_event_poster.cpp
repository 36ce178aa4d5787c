#include "platform/x11/x11_event_poster.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "platform/linux/linux_coordinates.h"
#include "platform/x11/x11_focus.h"
#include "platform/x11/x11_keymap.h"
#include "platform/x11/x11_keys.h"
#include "platform/x11/x11_session.h"

namespace mv::linux_platform {

namespace {

constexpr double kRestoreAfterSeconds = 1.0;
// A post waiting for another device to let go of its button is tried again after this, then
// twice as long each time up to kRetryMax; it is given up after kGiveUp.
constexpr double kRetryFirst = 0.001;
constexpr double kRetryMax = 0.02;
constexpr std::chrono::seconds kGiveUp{10};
// What the poster may still wait for when it goes, with no event loop to wait in.
constexpr std::chrono::seconds kLastWait{1};

// The X button of one of the program's button events: 1 left, 2 middle, 3 right, and the
// extra buttons from kBack on as X buttons 8, 9, ...; null for anything but a button event.
std::optional<unsigned> xButton(const Event& event) {
  if (event.kind != EventKind::kButtonDown && event.kind != EventKind::kButtonUp) return std::nullopt;
  switch (event.button) {
    case Button::kLeft: return 1;
    case Button::kMiddle: return 2;
    case Button::kRight: return 3;
    default: break;
  }
  const auto number = static_cast<unsigned>(event.button);
  if (number <= 250) return number + 5;
  return std::nullopt;
}

class X11Poster final : public EventPoster {
 public:
  X11Poster(X11Session& session, MainQueue& queue, std::function<bool()> textToPrimary)
      : session_(session), queue_(queue), keymap_(session), textToPrimary_(std::move(textToPrimary)) {
    keymapListener_ = session_.addKeymapListener([this] { keymap_.reload(); });
  }
  X11Poster(const X11Poster&) = delete;
  X11Poster& operator=(const X11Poster&) = delete;
  ~X11Poster() override {
    sendPendingPress();
    const auto deadline = std::chrono::steady_clock::now() + kLastWait;
    while (!sendWaiting() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (Waiting& waiting : waiting_) giveUp(waiting);
    XFlush(session_.display());
    if (restoreWork_) restoreWork_->cancel();
    if (focusTimer_) focusTimer_->invalidate();
    session_.removeKeymapListener(keymapListener_);
  }

  std::optional<EventSource> createSource(SourceState state) override { return EventSource{state}; }

  std::optional<Event> createMouseEvent(const EventSource*, EventKind kind, Point location, Button button) override {
    return Event::mouse(kind, location, button);
  }

  std::optional<Event> createKeyboardEvent(const EventSource*, std::optional<Key> key, bool keyDown) override {
    return Event::keyboard(key, keyDown, pointer());
  }

  std::optional<Event> createEvent() override {
    Event event;
    event.location = pointer();
    return event;
  }

  bool heldButtonFollowsClicks() const override { return true; }

  bool prefersTypedText() override {
    const ApplicationKeys* keys = focusedKeys();
    return keys && pastesOnlyPrimary(*keys);
  }

  bool takesKeyStroke(Key key, Modifiers modifiers) override {
    return translateKeyStroke(key, modifiers, focusedKeys()).has_value();
  }

  // The focus window is looked at a few times a second while someone watches: a window manager
  // may not be there to announce the active window, and an application may move the focus
  // between its own windows.
  void watchFocus(std::function<void()> changed) override {
    if (focusTimer_) focusTimer_->invalidate();
    focusTimer_.reset();
    if (!changed) return;
    lastFocus_ = focusWindow(session_.display());
    focusTimer_ = queue_.scheduleTimer(kFocusLook, true, [this, changed = std::move(changed)](Timer&) {
      const Window now = focusWindow(session_.display());
      if (now == lastFocus_) return;
      lastFocus_ = now;
      changed();
    });
  }

  void post(PostPoint, const Event& event) override {
    if (auto button = xButton(event)) {
      postButton(*button, event.kind == EventKind::kButtonDown, event.location);
      XFlush(session_.display());
      return;
    }
    sendPendingPress();  // whatever else is posted comes after it
    switch (event.kind) {
      case EventKind::kKeyDown:
      case EventKind::kKeyUp:
        send([this, event, down = event.kind == EventKind::kKeyDown] {
          postKey(event, down);
          return true;
        });
        break;
      case EventKind::kDrag:
        send([this, location = event.location] {
          postMotion(location);
          return true;
        });
        break;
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

  // What is posted goes out in order. A button press whose button another device holds down
  // waits until it is up (X11Session::tryPostClick), and what is posted after it waits behind
  // it, so that a click meant to focus a window still comes before the text typed into it. The
  // event loop runs meanwhile: the wait may be as long as the user's hold.
  struct Waiting {
    std::function<bool()> send;     // true once it went out
    std::function<void()> giveUp;   // what giving it up means, if anything
    std::chrono::steady_clock::time_point since{};
  };

  void send(std::function<bool()> post, std::function<void()> giveUp = {}) {
    if (waiting_.empty() && post()) return;
    waiting_.push_back(Waiting{std::move(post), std::move(giveUp), std::chrono::steady_clock::now()});
    scheduleRetry();
  }

  // True once nothing waits any more.
  bool sendWaiting() {
    while (!waiting_.empty()) {
      Waiting& first = waiting_.front();
      if (!first.send()) {
        if (std::chrono::steady_clock::now() - first.since < kGiveUp) return false;
        giveUp(first);
      }
      waiting_.pop_front();
    }
    retryDelay_ = kRetryFirst;
    return true;
  }

  void giveUp(Waiting& waiting) {
    if (waiting.giveUp) waiting.giveUp();
  }

  void scheduleRetry() {
    if (retryQueued_) return;
    retryQueued_ = true;
    queue_.postAfter(retryDelay_, [weak = std::weak_ptr<bool>(alive_), this] {
      if (weak.expired()) return;
      retryQueued_ = false;
      retryDelay_ = std::min(retryDelay_ * 2, kRetryMax);
      if (!sendWaiting()) scheduleRetry();
      XFlush(session_.display());
    });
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
      send([this, button, from, at] { return session_.tryPostClick(button, from, at) == X11Session::Post::kSent; },
           [button] { X11Session::reportHeld(X11Session::Held::kClick, button); });
      return;
    }
    sendPendingPress();
    send([this, button, at] {
      // The press never went out: neither does its release, which could only end another's.
      if (!droppedPresses_.erase(button)) session_.postRelease(button, at);
      return true;
    });
  }

  void sendPendingPress() {
    if (!pendingPress_) return;
    const unsigned button = pendingPress_->button;
    const RootPoint at = rootFromEvent(currentDesktopLayout(), pendingPress_->location);
    pendingPress_.reset();
    send([this, button, at] { return session_.tryPostPress(button, at) == X11Session::Post::kSent; },
         [this, button] {
           droppedPresses_.insert(button);
           X11Session::reportHeld(X11Session::Held::kPress, button);
         });
  }

  const ApplicationKeys* focusedKeys() {
    const FocusedWindow focus = focusedWindow(session_);
    return applicationKeysFor(focus.instance, focus.className);
  }

  void postKey(const Event& event, bool down) {
    if (!event.text.empty()) {
      if (down) type(codePoints(event.text));
      return;
    }
    if (!event.key) return;
    const Key key = *event.key;
    const std::optional<LinuxKeyStroke> stroke =
        held_.follow(key, event.modifiers, down, down ? focusedKeys() : nullptr, textToPrimary_);
    if (!stroke) return;
    std::vector<KeyCode> codes;
    for (KeySymbol sym : stroke->modifiers) {
      if (auto code = keymap_.keycodeFor(sym)) codes.push_back(*code);
    }
    auto code = keymap_.keycodeFor(stroke->key);
    if (!code) return;
    codes.push_back(*code);
    if (!down) std::reverse(codes.begin(), codes.end());
    GrabControl* grabs = session_.grabControl();
    if (grabs) grabs->suspendFor(down ? InputKind::kKeyPress : InputKind::kKeyRelease, *code, 0);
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

  static constexpr double kFocusLook = 0.25;

  X11Session& session_;
  MainQueue& queue_;
  X11Keymap keymap_;
  std::function<bool()> textToPrimary_;
  HeldStrokes held_;  // strokes pressed, not yet released
  TimerRef focusTimer_;
  Window lastFocus_ = None;
  WorkItemRef restoreWork_;
  int keymapListener_ = 0;
  std::optional<PendingPress> pendingPress_;
  bool pendingFlushQueued_ = false;
  std::deque<Waiting> waiting_;
  bool retryQueued_ = false;
  double retryDelay_ = kRetryFirst;
  std::set<unsigned> droppedPresses_;  // X buttons whose press was given up on
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<EventPoster> createX11EventPoster(X11Session& session, MainQueue& queue,
                                                  std::function<bool()> textToPrimary) {
  return std::make_unique<X11Poster>(session, queue, std::move(textToPrimary));
}

}  // namespace mv::linux_platform
