#include "platform/x11/x11_event_tap.h"

#include "platform/linux/linux_coordinates.h"
#include "platform/linux/stderr_lines.h"
#include "platform/x11/x11_keys.h"
#include "platform/x11/x11_press_deadline.h"
#include "platform/x11/x11_session.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace mv::linux_platform {

namespace {

constexpr double kGrabRetrySeconds = 3.0;
// How soon a released press that could not go yet (the button down again) is tried again.
constexpr double kLetGoRetrySeconds = 0.0005;
constexpr std::chrono::milliseconds kLetGoPatience{100};
// How long a forwarded click waits for another device to let go of its button.
constexpr std::chrono::milliseconds kButtonPatience{250};
constexpr unsigned kButtonMasks = Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask;
constexpr unsigned kGrabEvents = ButtonPressMask | ButtonReleaseMask | ButtonMotionMask;

unsigned buttonMask(unsigned button) { return button >= 1 && button <= 5 ? Button1Mask << (button - 1) : 0; }

// The modifiers held in an X event's state; Ctrl counts as the Command it plays too.
Modifiers modifiersFromState(unsigned state) {
  Modifiers modifiers;
  if (state & ShiftMask) modifiers |= Modifier::kShift;
  if (state & ControlMask) modifiers |= Modifier::kCtrl;
  if (state & Mod1Mask) modifiers |= Modifier::kAlt;
  if (state & Mod4Mask) modifiers |= Modifier::kSuper;
  if (modifiers.has(kCommandKey)) modifiers |= Modifier::kCommand;
  return modifiers;
}

// The program's button for an X button: 1 left, 2 middle, and the extra buttons from X button 8
// on as kBack, kForward and the ones after. The right button and the wheel (X buttons 3 to 7)
// are left to the applications: the tap says nothing of them.
std::optional<Button> programButton(unsigned button) {
  if (button == 1) return Button::kLeft;
  if (button == 2) return Button::kMiddle;
  if (button >= 8 && button <= 255) return static_cast<Button>(button - 5);
  return std::nullopt;
}

class X11Tap final : public EventTap, public GrabControl, public std::enable_shared_from_this<X11Tap> {
 public:
  X11Tap(X11Session& session, MainQueue& queue, EventKinds kinds, EventTapCallback callback, void* userInfo)
      : session_(session), queue_(queue), kinds_(kinds), callback_(callback), userInfo_(userInfo) {}
  X11Tap(const X11Tap&) = delete;
  X11Tap& operator=(const X11Tap&) = delete;
  ~X11Tap() override { retire(); }

  void addToMainRunLoop() override {
    if (attached_ || retired_) return;
    attached_ = true;
    startDeadline();
    session_.setEventHandler([this](XEvent& event) { onEvent(event); });
    session_.setGrabControl(this);
    keymapListener_ = session_.addKeymapListener([this] { onKeymapChanged(); });
    selectRawButtons(true);
    if (enabled_) establish();
  }

  void enable(bool on) override {
    if (retired_) return;
    enabled_ = on;
    if (!attached_) return;
    if (on) {
      establish();
    } else {
      releaseAll();
    }
    publish();
  }

  bool isEnabled() const override { return enabled_; }

  void setHoldDelay(double seconds) override {
    holdDelay_ = seconds;
    if (deadline_) deadline_->setHoldDelay(seconds);
  }

  void setKeyInterest(const std::vector<Key>& keys) override {
    wantEscape_ = std::find(keys.begin(), keys.end(), Key::kEscape) != keys.end();
    if (attached_ && enabled_) updateKeyGrab();
  }

  // Stops for good: grabs released, the session handed back. A newer tap takes over.
  void retire() {
    if (retired_) return;
    retired_ = true;
    if (!attached_) return;
    session_.setBeforeDispatch(nullptr);
    releaseAll();
    deadline_.reset();
    selectRawButtons(false);
    session_.setEventHandler(nullptr);
    session_.setGrabControl(nullptr);
    session_.removeKeymapListener(keymapListener_);
    XFlush(session_.display());
  }

  // GrabControl: nothing of ours may catch what is posted now.
  void suspendFor(InputKind kind, unsigned detail, unsigned held) override {
    const bool pointerInput = kind == InputKind::kButtonPress || kind == InputKind::kButtonRelease;
    // The server may be past the release of the press that the grab came with: with no button
    // held the grab is over, and letting go now could only end a newer one, of a press not
    // read yet, whose release would then go to an application. Our own grab lasts until we
    // end it.
    const bool grabActive = pointer_ == PointerGrab::kExplicit ||
                            (pointer_ == PointerGrab::kFromPress && (held & kButtonMasks) != 0);
    if (pointerInput && grabActive) {
      heldWhenLetGo_ = held;
      XUngrabPointer(session_.display(), CurrentTime);
      pointer_ = PointerGrab::kNone;
      suspendedPointer_ = true;
    }
    if (kind == InputKind::kButtonPress && detail == 2 && buttonsGrabbed_) {
      ungrabButtons();
      suspendedButtons_ = true;
    }
    if (!pointerInput && escapeGrabbed_ && detail == escapeCode_) {
      ungrabEscape();
      suspendedEscape_ = true;
    }
  }

  void resume(PointerState* after) override {
    std::optional<PointerState> now;
    if (std::exchange(suspendedButtons_, false) && enabled_) {
      // In the batch of the post, so that no press of the user's finds the grab missing; the
      // answer to the look at the pointer also brings any refusal of the grab.
      onButtonGrabResult(session_.trapErrors([&] {
        requestButtonGrabs();
        if (after) now = session_.queryPointerAndDevices();
      }));
    }
    if (std::exchange(suspendedEscape_, false)) updateKeyGrab();
    if (after && !now) now = session_.queryPointerAndDevices();
    if (suspendedPointer_ && !now) now = session_.queryPointer();
    if (std::exchange(suspendedPointer_, false)) regainPointer(*now);
    if (after) *after = *now;
    publish();
  }

 private:
  enum class PointerGrab { kNone, kFromPress, kExplicit };
  struct RawPointer {
    enum Kind { kPress, kRelease, kMotion } kind;
    unsigned button;  // logical; 0 for motion
    Time time;        // server time: the core event of the same input has the same
    bool ours;        // posted by the program
    PressId id{};     // a middle press of the user's devices: as the deadline knows it
  };

  Display* display() const { return session_.display(); }

  // --- delivery

  // The callback's verdict: the event itself to let it through, null to swallow it. Kinds the
  // tap does not listen to pass without a call.
  Event* deliver(Event& event) {
    if (!kinds_.contains(event.kind)) return &event;
    return callback_(event.kind, &event, userInfo_);
  }

  // The tap-off notice `why` (kTapStalled, kTapPreempted), from the event loop.
  void deliverLater(EventKind why) {
    queue_.post([weak = weak_from_this(), why] {
      auto self = weak.lock();
      if (!self || self->retired_) return;
      Event pseudo;
      pseudo.kind = why;
      self->callback_(why, &pseudo, self->userInfo_);
    });
  }

  void deliverOtherUpLater(Point location) {
    queue_.post([weak = weak_from_this(), location] {
      auto self = weak.lock();
      if (!self || self->retired_ || !self->enabled_) return;
      Event event = Event::mouse(EventKind::kButtonUp, location, Button::kMiddle);
      self->deliver(event);
    });
  }

  Event makeEvent(EventKind kind, Button button, int rootX, int rootY, unsigned state, bool marked) {
    Event event = Event::mouse(kind, eventFromRoot(currentDesktopLayout(), rootX, rootY), button);
    event.modifiers = modifiersFromState(state);
    event.clickCount = 1;
    if (marked) event.sourceTag = kSyntheticMarker;
    return event;
  }

  // --- events

  void onEvent(XEvent& event) {
    if (!enabled_) return;
    dispatching_ = true;
    drainPulled();  // older than the event
    handleEvent(event);
    drainPulled();
    dispatching_ = false;
    publish();
  }

  // Raw input that waited behind a press just let go, in order.
  void drainPulled() {
    while (!pulled_.empty() && enabled_) {
      const RawPointer next = pulled_.front();
      pulled_.pop_front();
      onRaw(next, 0);
    }
  }

  void handleEvent(XEvent& event) {
    switch (event.type) {
      case ButtonPress:
      case ButtonRelease: onButton(event.xbutton, event.type == ButtonPress); break;
      case MotionNotify: onMotion(event.xmotion); break;
      case KeyPress:
      case KeyRelease: onKey(event.xkey, event.type == KeyPress); break;
      case GenericEvent: onGeneric(event.xcookie); break;
      case MappingNotify:
        if (event.xmapping.request == MappingPointer) buttonMap_.clear();
        break;
      default: break;
    }
  }

  void onGeneric(XGenericEventCookie& cookie) {
    if (auto raw = readRaw(cookie)) onRaw(*raw, cookie.serial);
  }

  // The raw pointer event in `cookie`, if it is one. Each physical event comes once from its
  // slave device, grabbed, frozen or not; the program's own posts are recognised here.
  std::optional<RawPointer> readRaw(XGenericEventCookie& cookie) {
    if (cookie.extension != session_.xinputOpcode() || !XGetEventData(display(), &cookie)) return std::nullopt;
    const auto* raw = static_cast<const XIRawEvent*>(cookie.data);
    std::optional<RawPointer> read;
    if (raw->deviceid == raw->sourceid) {
      if (raw->evtype == XI_RawButtonPress || raw->evtype == XI_RawButtonRelease) {
        const bool press = raw->evtype == XI_RawButtonPress;
        const unsigned button = logicalButton(static_cast<unsigned>(raw->detail));
        const bool ours = session_.posted().claim(press ? InputKind::kButtonPress : InputKind::kButtonRelease, button,
                                                  raw->sourceid, cookie.serial);
        read = RawPointer{press ? RawPointer::kPress : RawPointer::kRelease, button, raw->time, ours};
        const int posting = session_.posted().postingDevice();
        if (press && button == 2 && (posting == 0 || raw->sourceid != posting)) read->id = presses_.next(raw->time);
      } else if (raw->evtype == XI_RawMotion) {
        read = RawPointer{RawPointer::kMotion, 0, raw->time, false};
      }
    }
    XFreeEventData(display(), &cookie);
    return read;
  }

  // --- letting a released press go
  //
  // The server holds the releases that came while the pointer was frozen in its queue, and
  // when the pointer is let go it drops each release of a button that one of the user's
  // devices has down again by then, and the next press of that button with it: clicks would
  // be lost. That is the middle button of a click that came faster than the agent answered (a
  // test tool, remote input), and the left button of a chord when the user clicks again at
  // once (a palette key right after the chord that showed the palette). So the press goes only
  // at a moment when no device holds a button that went down or up behind it, with the server
  // stopped (XGrabServer) from the look until the queue has been played, so that no input
  // comes in between. Until such a moment comes the pointer stays frozen, and what comes
  // meanwhile waits in the queue, to be played in order.

  // True, with the server stopped, when no device of the user's holds one of `buttons`
  // (logical button masks).
  bool stopWhileButtonsAreUp(unsigned buttons) {
    XGrabServer(display());
    if (!(heldByTheUser() & buttons)) return true;
    XUngrabServer(display());
    XFlush(display());
    return false;
  }

  // The logical buttons that the user's devices hold; the server reports them before the
  // button mapping.
  unsigned heldByTheUser() {
    const unsigned physical = session_.heldByOtherDevices();
    unsigned held = 0;
    for (unsigned button = 1; button <= 5; ++button) {
      if (physical & buttonMask(button)) held |= buttonMask(logicalButton(button));
    }
    return held;
  }

  // `wait` false: at once, whatever the devices hold (the tap is going). A button held down
  // again for longer than kLetGoPatience is a new press of the user's behind a late answer,
  // not a burst: the press goes then, rather than keep the pointer frozen through that hold.
  // A chord, kept, thaws the pointer by the same rule: its releases, told or not yet, are
  // soon in the queue that is played then, and in a burst so are the presses behind it; its
  // left button counts as much as the middle one, as the next click is often a left one.
  void letGoWhenButtonIsUp(bool wait = true) {
    if (!held_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!held_->waitingSince) held_->waitingSince = now;
    const bool stopped = (held_->released || held_->leftDown) && wait && now - *held_->waitingSince < kLetGoPatience;
    if (stopped && !stopWhileButtonsAreUp(held_->queuedButtons)) {
      // Down again already: the next press of a fast run of clicks. It is up again soon.
      if (!letGoQueued_) {
        letGoQueued_ = true;
        queue_.postAfter(kLetGoRetrySeconds, [weak = weak_from_this()] {
          auto self = weak.lock();
          if (!self || self->retired_) return;
          self->letGoQueued_ = false;
          self->letGoWhenButtonIsUp();
        });
      }
      return;
    }
    if (held_->kept) {
      const auto verdict = decide(held_->id, [&] { XAllowEvents(display(), AsyncPointer, CurrentTime); });
      if (verdict != PressDeadline::Verdict::kLetGo) heldKept();
      if (stopped) XUngrabServer(display());
      XFlush(display());
      if (verdict == PressDeadline::Verdict::kLetGo) absorbLetGo();
      return;
    }
    const PressId press = held_->id;
    held_.reset();
    seenRaw_.clear();
    selectRaw(false);
    // Not again when the deadline has let it go already.
    decide(press, [&] { XAllowEvents(display(), ReplayPointer, CurrentTime); });
    if (stopped) XUngrabServer(display());
    pointer_ = PointerGrab::kNone;
    middleDown_ = false;
    ownCoreEchoes_.clear();
    requeueBacklog();
    // From the retry, not from inside a delivery: nothing older is on its way.
    if (!dispatching_) drainPulled();
    XFlush(display());
    publish();
  }

  // Raw events report buttons before the user's button mapping (left-handed swaps) applies.
  unsigned logicalButton(unsigned physical) {
    if (buttonMap_.empty()) {
      unsigned char map[256];
      const int count = XGetPointerMapping(display(), map, 256);
      buttonMap_.assign(map, map + std::max(count, 0));
    }
    return physical >= 1 && physical <= buttonMap_.size() ? buttonMap_[physical - 1] : physical;
  }

  // --- the held press
  //
  // A middle press that the filter swallows keeps the pointer frozen until the filter decides
  // about it: the server queues the pointer's core events meanwhile, and tells only raw events.
  // Those stand in for the queued events while the filter decides: the motion (is it a drag?),
  // a left click (the chord) and the release (a click). Then:
  //   letPressThrough  ReplayPointer: the server hands the press to whoever would have had it
  //                    without our grab (an application, a window manager's own grab), then the
  //                    queued motion and release: the user's own click or drag, nothing posted.
  //   keepPress        AsyncPointer: our grab goes on, the queued events come to it. Those the
  //                    filter has seen raw already are told apart by their server time. A
  //                    chord goes on by the rule of a released press: while no device holds
  //                    the middle button.
  // Raw events of presses that came after the release, while the pointer was still frozen,
  // wait in the backlog for their own press to come out of the server's queue; those told
  // while our grab holds the pointer wait for their core events, and what is left of them at
  // the grab's end is the input after it (the next chords of a burst).

  void onRaw(const RawPointer& raw, unsigned long serial) {
    // The program's own posts: while a pointer grab of ours is active, their core events come
    // back to it and are recognised there.
    if (raw.ours && raw.kind != RawPointer::kMotion) {
      if (pointer_ != PointerGrab::kNone) ownCoreEchoes_.push_back(OwnEcho{raw.kind == RawPointer::kPress, raw.button, serial});
      return;
    }
    if (held_ && !held_->released && !held_->kept) return deliverHeld(raw);
    if (held_ || awaitingPress_) {
      if (held_) held_->queuedButtons |= buttonMask(raw.button);
      backlog_.push_back(raw);
      return;
    }
    if (raw.kind == RawPointer::kMotion) return;
    if (pointer_ != PointerGrab::kNone) {
      // Its core event comes to our grab, or, when the grab is over by then, goes on to whoever
      // gets the pointer next: a press of ours again, perhaps, with the pointer frozen for it.
      inGrab_.push_back(raw);
      return;
    }
    if (raw.kind == RawPointer::kPress && raw.button == 2 && buttonsGrabbed_) {
      // Its core press is on its way to our grab: what the pointer does next belongs to it.
      awaitingPress_ = raw.time;
      backlog_.push_back(raw);
      return;
    }
    onRawButton(raw.button, raw.kind == RawPointer::kPress);
  }

  // The pointer's position while it is frozen. The position that XQueryPointer reports stands
  // still with the frozen events, but the cursor on screen moves on, and XFixes tells where it is.
  RootPoint heldPointer() {
    if (XFixesCursorImage* cursor = XFixesGetCursorImage(display())) {
      const RootPoint at{cursor->x, cursor->y};
      XFree(cursor);
      return at;
    }
    const auto now = session_.queryPointer();
    return RootPoint{now.x, now.y};
  }

  // Where held motion took the pointer, if the position now can tell: the look is a round
  // trip, so every raw event the server made before it answered has been read by then. A button
  // pressed or released among them (the left press of a chord, the middle release) may have
  // been followed by motion that the position includes: a move right after a chord, read late,
  // would pass for the held press's drag. That motion is not the held press's; what it did
  // while held alone is then unknown, and the buttons read next decide.
  std::optional<RootPoint> heldMotionPosition() {
    const RootPoint at = heldPointer();
    if (rawButtonRead()) return std::nullopt;
    return at;
  }

  // True when a raw button event is among the events read and not handled yet: those waiting
  // here, behind the one at hand, and those in Xlib's queue.
  bool rawButtonRead() {
    const auto button = [](const RawPointer& raw) { return raw.kind != RawPointer::kMotion; };
    if (std::any_of(backlog_.begin(), backlog_.end(), button) || std::any_of(pulled_.begin(), pulled_.end(), button)) {
      return true;
    }
    struct Look {
      int opcode;
      bool found;
    } look{session_.xinputOpcode(), false};
    XEvent unused;
    // The predicate takes nothing, so that no event leaves the queue; the cookie's kind is
    // known before its data is claimed.
    XCheckIfEvent(
        display(), &unused,
        [](Display*, XEvent* event, XPointer arg) -> Bool {
          auto* look = reinterpret_cast<Look*>(arg);
          const XGenericEventCookie& cookie = event->xcookie;
          if (event->type == GenericEvent && cookie.extension == look->opcode &&
              (cookie.evtype == XI_RawButtonPress || cookie.evtype == XI_RawButtonRelease)) {
            look->found = true;
          }
          return False;
        },
        reinterpret_cast<XPointer>(&look));
    return look.found;
  }

  void deliverHeld(const RawPointer& raw) {
    held_->queuedButtons |= buttonMask(raw.button);
    Event event;
    if (raw.kind == RawPointer::kMotion) {
      if (const auto moved = heldMotionPosition()) deliverHeldMotion(raw.time, *moved);
      return;
    }
    if (raw.button == 1 || raw.button == 2) {
      const bool press = raw.kind == RawPointer::kPress;
      if (raw.button == 2 && press) return;  // another device's press of a button already down
      const RootPoint at = heldPointer();
      event = makeEvent(press ? EventKind::kButtonDown : EventKind::kButtonUp, *programButton(raw.button), at.x, at.y,
                        Button2Mask, false);
      if (raw.button == 2) held_->released = true;
      if (raw.button == 1 && press) held_->leftDown = true;
    } else {
      return;  // another button: its core event comes to our grab if the press is kept
    }
    const bool swallowed = deliver(event) == nullptr;
    seenRaw_.push_back(SeenRaw{raw.kind == RawPointer::kPress, raw.button, raw.time, swallowed});
  }

  void deliverHeldMotion(Time time, RootPoint at) {
    Event event = makeEvent(EventKind::kDrag, Button::kMiddle, at.x, at.y, Button2Mask, false);
    heldMotionUpTo_ = time;
    deliver(event);
  }

  void beginHeld(const XButtonEvent& x, PressId id) {
    held_ = Held{x.time, id, false, false, false, Button2Mask, std::nullopt};
    publish();
    awaitingPress_.reset();
    seenRaw_.clear();
    heldMotionUpTo_ = 0;
    selectRaw(true);
    // What the pointer did after the press, told before its core press came out of the
    // server's queue (a backlog of earlier presses). The raw press of the same time is its
    // twin; the server may have lost the core events of clicks before it (it does when clicks
    // come faster than a frozen pointer is let go), whose raw events go with them.
    auto twin = std::find_if(backlog_.begin(), backlog_.end(), [&](const RawPointer& raw) {
      return raw.kind == RawPointer::kPress && raw.button == 2 && raw.time == x.time;
    });
    if (twin != backlog_.end()) {
      backlog_.erase(backlog_.begin(), twin + 1);
    } else {
      std::erase_if(backlog_, [&](const RawPointer& raw) { return raw.time < x.time; });
    }
    while (held_ && !held_->released && !held_->kept && !backlog_.empty()) {
      RawPointer next = backlog_.front();
      backlog_.pop_front();
      deliverHeld(next);
    }
    // Raw motion is told only from the selection on: motion before it shows in the position.
    if (!held_ || held_->released || held_->kept) return;
    if (const auto moved = heldMotionPosition(); moved && *moved != RootPoint{x.x_root, x.y_root}) {
      deliverHeldMotion(x.time, *moved);
    }
  }

  // After the held press was let through: what waited behind it is input like any, handled in
  // order once the event at hand is done (the filter may be deciding about it right now).
  void requeueBacklog() {
    pulled_.insert(pulled_.begin(), backlog_.begin(), backlog_.end());
    backlog_.clear();
    awaitingPress_.reset();
  }

 public:
  bool letPressThrough() override {
    if (!held_ || held_->kept) return false;
    switch (decidedByDeadline(held_->id)) {
      case PressDeadline::Verdict::kLetGo:
        // Through already: nothing is to be made in its place.
        absorbLetGo();
        return true;
      case PressDeadline::Verdict::kKept:
        // Kept while the filter was busy: what follows comes to our grab, and a click is made
        // in its place.
        heldKept();
        return false;
      case PressDeadline::Verdict::kTap: break;
    }
    letGoWhenButtonIsUp();
    return true;
  }

  void keepPress() override {
    absorbLetGo();
    if (!held_) return;
    // The queued events come to our grab once the pointer goes on; those in seenRaw_ the
    // filter has had, and it hears nothing more raw of this press.
    held_->kept = true;
    letGoWhenButtonIsUp();
  }

 private:
  // The held press is kept, by us or by the deadline.
  void heldKept() {
    held_.reset();
    selectRaw(false);
    // Not told yet: their core events come to our grab now, and those after its end go on.
    inGrab_.insert(inGrab_.end(), backlog_.begin(), backlog_.end());
    backlog_.clear();
    XFlush(display());
    publish();
  }

  // True for a core event the filter has seen raw while the press was held; `passed` tells
  // what it said.
  bool seenAsRaw(bool press, unsigned button, Time time, bool* passed) {
    if (seenRaw_.empty()) return false;
    const SeenRaw& first = seenRaw_.front();
    if (first.press != press || first.button != button || first.time != time) return false;
    if (passed) *passed = !first.swallowed;
    seenRaw_.pop_front();
    return true;
  }

  void onRawButton(unsigned button, bool press) {
    if (button == 1) {
      Event event = eventAtPointer(press ? EventKind::kButtonDown : EventKind::kButtonUp, Button::kLeft, false);
      deliver(event);  // seen, not taken: the verdict cannot stop it
    } else if (button == 2 && !press && middleUngrabbed_) {
      // The middle release of a press whose grab was lost has gone to an application; the
      // filter still learns that the button is up.
      middleUngrabbed_ = false;
      middleDown_ = false;
      Event event = eventAtPointer(EventKind::kButtonUp, Button::kMiddle, false);
      deliver(event);
    }
  }

  // Raw events carry no position: the pointer's position now stands in.
  Event eventAtPointer(EventKind kind, Button button, bool marked) {
    const auto now = session_.queryPointer();
    return makeEvent(kind, button, now.x, now.y, now.mask, marked);
  }

  // The core event of a post comes right after its raw event, with the same serial, if it comes
  // to our grab at all: the post may have gone to an application, or into a press that another
  // device held. Older records can only be such posts.
  bool takeOwnCoreEcho(bool press, unsigned button, unsigned long serial) {
    std::erase_if(ownCoreEchoes_, [serial](const OwnEcho& echo) { return echo.serial < serial; });
    auto it = std::find_if(ownCoreEchoes_.begin(), ownCoreEchoes_.end(), [&](const OwnEcho& echo) {
      return echo.press == press && echo.button == button && echo.serial == serial;
    });
    if (it == ownCoreEchoes_.end()) return false;
    ownCoreEchoes_.erase(it);
    return true;
  }

  // The raw event of a core event that came to our grab, told raw while the grab was active.
  // The server tells both in the same order; nothing older is due to our grab any more.
  void takeRawTwin(bool press, unsigned button) {
    const RawPointer::Kind kind = press ? RawPointer::kPress : RawPointer::kRelease;
    auto twin = std::find_if(inGrab_.begin(), inGrab_.end(),
                             [&](const RawPointer& raw) { return raw.kind == kind && raw.button == button; });
    if (twin != inGrab_.end()) inGrab_.erase(inGrab_.begin(), twin + 1);
  }

  // Our grab is over: the raw input told meanwhile that has not come to it is what the pointer
  // did after it (the next chords of a burst: a middle press again, whose core press the
  // server has frozen the pointer for), handled in order once the event at hand is done.
  void afterGrab() {
    pulled_.insert(pulled_.end(), inGrab_.begin(), inGrab_.end());
    inGrab_.clear();
  }

  void onButton(const XButtonEvent& x, bool press) {
    const PressId id = press && x.button == 2 && pointer_ == PointerGrab::kNone ? pressOf(x.time) : PressId{};
    if (id.time != 0 && decidedByDeadline(id) == PressDeadline::Verdict::kLetGo) {
      // Frozen for us while the agent was busy, and let go by the deadline before we read it:
      // it went to the application, and what waited behind it is input like any.
      awaitingPress_.reset();
      requeueBacklog();
      return;
    }
    const bool activates = press && pointer_ == PointerGrab::kNone;
    if (activates) pointer_ = PointerGrab::kFromPress;
    if (x.button == 2) middleDown_ = press;
    const bool marked = takeOwnCoreEcho(press, x.button, x.serial);
    bool swallowed = false;
    bool passedRaw = false;
    if (!marked && seenAsRaw(press, x.button, x.time, &passedRaw)) {
      swallowed = !passedRaw;
    } else if (auto button = programButton(x.button)) {
      if (!marked && !activates) takeRawTwin(press, x.button);
      Event event = makeEvent(press ? EventKind::kButtonDown : EventKind::kButtonUp, *button, x.x_root, x.y_root, x.state,
                              marked);
      swallowed = deliver(event) == nullptr;
    }
    if (activates && x.button == 2) {
      // The press that our synchronous grab froze the pointer for.
      if (swallowed && !marked) {
        beginHeld(x, id);
      } else if (decide(id, [&] { XAllowEvents(display(), ReplayPointer, CurrentTime); }) ==
                 PressDeadline::Verdict::kKept) {
        // Kept by the deadline before the filter let it through: our grab has the pointer, and
        // the press goes to the application with its release, as one let through during a
        // recording does.
        passedPresses_[x.button] = RootPoint{x.x_root, x.y_root};
        inGrab_.insert(inGrab_.end(), backlog_.begin(), backlog_.end());
        backlog_.clear();
        awaitingPress_.reset();
      } else {
        // Let through at once: as if we had never looked.
        pointer_ = PointerGrab::kNone;
        middleDown_ = false;
        awaitingPress_.reset();
        requeueBacklog();
        XFlush(display());
      }
      return;
    }
    const RootPoint at{x.x_root, x.y_root};
    if (press) {
      if (!swallowed) passedPresses_[x.button] = at;
      return;
    }
    // A release ends a grab that came with the press once no button is left down.
    if ((x.state & kButtonMasks & ~buttonMask(x.button)) == 0) {
      if (pointer_ == PointerGrab::kExplicit) XUngrabPointer(display(), CurrentTime);
      pointer_ = PointerGrab::kNone;
      ownCoreEchoes_.clear();
      afterGrab();
    }
    // The press went to nobody while the grab held it: hand over press and release now. A
    // release whose press was swallowed goes nowhere either.
    if (auto it = passedPresses_.find(x.button); it != passedPresses_.end()) {
      const RootPoint from = it->second;
      passedPresses_.erase(it);
      forwardClick(x.button, from, at);
    }
  }

  void onMotion(XMotionEvent x) {
    // Only the newest of a run of queued motions matters.
    XEvent next;
    while (XEventsQueued(display(), QueuedAlready) > 0 && XPeekEvent(display(), &next) == 1 &&
           next.type == MotionNotify) {
      XNextEvent(display(), &next);
      x = next.xmotion;
    }
    if (!(x.state & Button2Mask) || x.time <= heldMotionUpTo_) return;
    Event event = makeEvent(EventKind::kDrag, Button::kMiddle, x.x_root, x.y_root, x.state, false);
    deliver(event);  // the pointer moves whatever the verdict
  }

  void onKey(const XKeyEvent& x, bool press) {
    const auto code = static_cast<unsigned>(x.keycode);
    if (!press) {
      // Same rule as for buttons: a passed press reaches the application with its release.
      if (passedKeys_.erase(code)) forwardKey(code);
      return;
    }
    bool swallowed = false;
    if (code == escapeCode_) {
      // The program's own key events never come here: the poster lifts this grab around them.
      Event event = makeEvent(EventKind::kKeyDown, Button::kLeft, x.x_root, x.y_root, x.state, false);
      event.key = Key::kEscape;
      swallowed = deliver(event) == nullptr;
    }
    if (!swallowed) passedKeys_.insert(code);
  }

  void onKeymapChanged() {
    if (!attached_ || !enabled_) return;
    const unsigned numLock = session_.numLockMask();
    const auto escape = static_cast<unsigned>(XKeysymToKeycode(display(), XK_Escape));
    if (numLock == numLock_ && escape == escapeCode_) return;
    // The grabs were made for the old modifier combinations: make them again.
    const bool hadButtons = buttonsGrabbed_;
    ungrabButtons();
    ungrabEscape();
    numLock_ = numLock;
    escapeCode_ = escape;
    if (hadButtons) grabButtons();
    updateKeyGrab();
  }

  // --- forwarding

  void forwardClick(unsigned button, RootPoint from, RootPoint to) {
    session_.postClick(button, from, to, kButtonPatience);
    XFlush(display());
  }

  void forwardKey(unsigned code) {
    suspendFor(InputKind::kKeyPress, code, 0);
    session_.fakeKey(code, true);
    session_.fakeKey(code, false);
    resume(nullptr);
    XFlush(display());
  }

  // --- the press deadline

  void startDeadline() {
    std::string error;
    auto wake = [weak = weak_from_this(), &queue = queue_] {
      queue.post([weak] {
        if (auto self = weak.lock()) self->absorbLetGo();
      });
    };
    deadline_ = PressDeadline::start(display(), session_.posted().postingDevice(), std::move(wake), error);
    if (!deadline_) {
      say("the middle button works without its deadline (" + error +
          "): while the agent is busy, a middle press may hold the pointer until it is done");
      return;
    }
    deadline_->setHoldDelay(holdDelay_);
    session_.setBeforeDispatch([this] { absorbLetGo(); });
    publish();
  }

  // What the deadline sees of us; after every change.
  void publish() {
    if (!deadline_) return;
    const bool armed = attached_ && enabled_ && !retired_ && buttonsGrabbed_ && pointer_ == PointerGrab::kNone && !held_;
    deadline_->publish(armed, held_ ? held_->id : PressId{}, held_.has_value() || pointer_ != PointerGrab::kNone);
  }

  // The tap's AllowEvents for `press`, unless the deadline let it go or kept it first.
  PressDeadline::Verdict decide(PressId press, const std::function<void()>& allow) {
    if (!deadline_) {
      allow();
      return PressDeadline::Verdict::kTap;
    }
    return deadline_->decide(press, allow);
  }

  PressDeadline::Verdict decidedByDeadline(PressId press) const {
    return deadline_ ? deadline_->decidedHere(press) : PressDeadline::Verdict::kTap;
  }

  // The core middle press at server time `time` as the deadline knows it: that of its raw
  // twin, the first raw press of that time that waits for it.
  PressId pressOf(Time time) const {
    auto twin = std::find_if(backlog_.begin(), backlog_.end(), [&](const RawPointer& raw) {
      return raw.kind == RawPointer::kPress && raw.button == 2 && raw.time == time;
    });
    return twin != backlog_.end() && twin->id.time != 0 ? twin->id : PressId{time, 0};
  }

  // The press we hold was let go by the deadline while this thread was busy: the application
  // has it, with what followed. What waited behind it is input like any, and the filter hears
  // that its press is gone (kTapStalled) before its hold timer can run.
  void absorbLetGo() {
    if (!deadline_ || retired_) return;
    const PressId upTo = deadline_->letGoUpTo();
    if (upTo == absorbedLetGo_) return;
    absorbedLetGo_ = upTo;
    if (!held_ || deadline_->decidedHere(held_->id) != PressDeadline::Verdict::kLetGo) return;
    held_.reset();
    seenRaw_.clear();
    selectRaw(false);
    pointer_ = PointerGrab::kNone;
    middleDown_ = false;
    ownCoreEchoes_.clear();
    requeueBacklog();
    XFlush(display());
    publish();
    Event pseudo;
    pseudo.kind = EventKind::kTapStalled;
    pseudo.button = Button::kMiddle;  // the press is gone from the filter
    callback_(EventKind::kTapStalled, &pseudo, userInfo_);
    if (!dispatching_) drainPulled();
  }

  // --- grabs

  std::vector<unsigned> lockCombinations() const {
    std::vector<unsigned> combos{0, LockMask};
    if (numLock_ && numLock_ != LockMask) {
      combos.push_back(numLock_);
      combos.push_back(numLock_ | LockMask);
    }
    return combos;
  }

  void establish() {
    // Grabs in place were made for the modifiers of their time; onKeymapChanged renews them.
    if (!buttonsGrabbed_ && !escapeGrabbed_) {
      numLock_ = session_.numLockMask();
      escapeCode_ = static_cast<unsigned>(XKeysymToKeycode(display(), XK_Escape));
    }
    if (!buttonsGrabbed_) grabButtons();
    updateKeyGrab();
  }

  void requestButtonGrabs() {
    for (unsigned modifiers : lockCombinations()) {
      // Synchronous: the pointer stands still from the press until the filter has decided, so
      // that a click or a drag can go on to the applications as the user's own.
      XGrabButton(display(), 2, modifiers, session_.root(), False, kGrabEvents, GrabModeSync, GrabModeAsync, None,
                  None);
    }
  }

  void grabButtons() { onButtonGrabResult(session_.trapErrors([this] { requestButtonGrabs(); })); }

  void onButtonGrabResult(int error) {
    if (error == Success) {
      buttonsGrabbed_ = true;
      if (std::exchange(grabFailureReported_, false)) {
        say("the middle button is free again; gestures are back");
      }
      if (retryTimer_) retryTimer_->invalidate();
      retryTimer_.reset();
      return;
    }
    // Some combinations may have been granted: take none rather than half.
    session_.trapErrors([this] { removeButtonGrabs(); });
    buttonsGrabbed_ = false;
    if (!grabFailureReported_) {
      grabFailureReported_ = true;
      if (error == BadAccess) {
        say("another program already grabs the middle button; middle-button gestures are off until it lets go");
      } else {
        say("the X server refused the agent the middle button (X error " + std::to_string(error) +
            "); middle-button gestures are off, and the agent tries again every few seconds");
      }
      deliverLater(EventKind::kTapStalled);
    }
    if (!retryTimer_) {
      retryTimer_ = queue_.scheduleTimer(kGrabRetrySeconds, true, [weak = weak_from_this()](Timer& timer) {
        auto self = weak.lock();
        if (!self || self->retired_) return timer.invalidate();
        if (self->enabled_ && self->attached_ && !self->buttonsGrabbed_ && !self->suspendedButtons_) {
          self->grabButtons();
        }
      });
    }
  }

  void removeButtonGrabs() {
    for (unsigned modifiers : lockCombinations()) XUngrabButton(display(), 2, modifiers, session_.root());
  }

  void ungrabButtons() {
    if (!buttonsGrabbed_) return;
    removeButtonGrabs();
    buttonsGrabbed_ = false;
  }

  void updateKeyGrab() {
    if (wantEscape_ && !escapeGrabbed_ && escapeCode_ != 0 && !suspendedEscape_) {
      const int error = session_.trapErrors([this] {
        for (unsigned modifiers : lockCombinations()) {
          XGrabKey(display(), static_cast<int>(escapeCode_), modifiers, session_.root(), False, GrabModeAsync,
                   GrabModeAsync);
        }
      });
      escapeGrabbed_ = true;
      if (error != Success) {
        ungrabEscape();
        say("another program has taken the Escape key, so Escape cannot cancel this recording; the agent tries "
            "again at the next one");
      }
    } else if (!wantEscape_ && escapeGrabbed_) {
      ungrabEscape();
    }
  }

  void ungrabEscape() {
    if (!escapeGrabbed_) return;
    for (unsigned modifiers : lockCombinations()) {
      XUngrabKey(display(), static_cast<int>(escapeCode_), modifiers, session_.root());
    }
    escapeGrabbed_ = false;
  }

  // After a post with the pointer grab released: take the pointer back while a button is
  // still down, so that its release comes here.
  void regainPointer(const PointerState& now) {
    if ((now.mask & kButtonMasks) == 0) {
      afterGrab();
      // Released while no grab of ours held the pointer: the release went to an application.
      // A middle button that was up already when the grab was let go had its release come to
      // the grab; it waits among the events not read yet.
      if ((heldWhenLetGo_ & Button2Mask) && std::exchange(middleDown_, false)) {
        deliverOtherUpLater(eventFromRoot(currentDesktopLayout(), now.x, now.y));
      }
      return;
    }
    const int result = XGrabPointer(display(), session_.root(), False, kGrabEvents, GrabModeAsync, GrabModeAsync,
                                    None, None, CurrentTime);
    if (result == GrabSuccess) {
      pointer_ = PointerGrab::kExplicit;
      return;
    }
    // Another client has the pointer now (an application's own grab of the click just
    // posted): the middle release will go there, and the raw events tell us when it comes.
    afterGrab();
    middleUngrabbed_ = middleDown_;
    deliverLater(EventKind::kTapPreempted);
  }

  void releaseAll() {
    letGoWhenButtonIsUp(false);  // a press held back goes on: nothing of the user's is lost
    awaitingPress_.reset();
    backlog_.clear();
    inGrab_.clear();
    pulled_.clear();
    ungrabButtons();
    ungrabEscape();
    if (pointer_ != PointerGrab::kNone) XUngrabPointer(display(), CurrentTime);
    pointer_ = PointerGrab::kNone;
    passedPresses_.clear();
    passedKeys_.clear();
    ownCoreEchoes_.clear();
    middleUngrabbed_ = false;
    if (retryTimer_) retryTimer_->invalidate();
    retryTimer_.reset();
    XFlush(display());
  }

  void selectRawButtons(bool on) {
    rawButtons_ = on;
    selectRaw(false);
  }

  // Raw buttons while attached; raw motion too while a press is held, the only time the
  // pointer's motion tells anything.
  void selectRaw(bool motion) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (rawButtons_) {
      XISetMask(bits, XI_RawButtonPress);
      XISetMask(bits, XI_RawButtonRelease);
      if (motion) XISetMask(bits, XI_RawMotion);
    }
    XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display(), session_.root(), &mask, 1);
  }

  X11Session& session_;
  MainQueue& queue_;
  const EventKinds kinds_;
  const EventTapCallback callback_;
  void* const userInfo_;

  bool attached_ = false;
  bool enabled_ = true;  // a tap starts enabled
  bool retired_ = false;
  int keymapListener_ = 0;

  unsigned numLock_ = 0;
  unsigned escapeCode_ = 0;
  bool buttonsGrabbed_ = false;
  bool grabFailureReported_ = false;
  TimerRef retryTimer_;
  bool wantEscape_ = false;
  bool escapeGrabbed_ = false;

  PointerGrab pointer_ = PointerGrab::kNone;
  bool middleDown_ = false;       // a middle press came through our grab and its release has not
  bool middleUngrabbed_ = false;  // ... and our pointer grab is gone: the release comes raw
  std::map<unsigned, RootPoint> passedPresses_;  // X button → where its passed press was
  std::set<unsigned> passedKeys_;
  struct OwnEcho {
    bool press;
    unsigned button;  // X button
    unsigned long serial;
  };
  std::vector<OwnEcho> ownCoreEchoes_;  // posted by us, perhaps due via the grab
  std::vector<unsigned char> buttonMap_;  // physical → logical button, read when first needed

  struct Held {
    Time time;  // of the press
    PressId id;
    bool released = false;
    bool kept = false;      // by the filter: the pointer goes on under our grab
    bool leftDown = false;  // the left button went down while it was held: a chord
    unsigned queuedButtons = Button2Mask;  // the buttons of the input that waits behind it
    std::optional<std::chrono::steady_clock::time_point> waitingSince;  // to be let go since
  };
  std::optional<Held> held_;             // the pointer is frozen for this press
  std::optional<Time> awaitingPress_;    // a raw middle press whose core press is on its way
  std::deque<RawPointer> backlog_;       // raw input behind the held press
  std::deque<RawPointer> inGrab_;        // raw input while our grab is active, before its core events
  struct SeenRaw {
    bool press;
    unsigned button;
    Time time;
    bool swallowed;
  };
  std::deque<SeenRaw> seenRaw_;  // told raw while held; their core events follow a keep
  Time heldMotionUpTo_ = 0;      // motion up to this time was told raw
  std::deque<RawPointer> pulled_;  // waited behind a press let go; handled after the event at hand
  bool letGoQueued_ = false;
  bool dispatching_ = false;  // inside onEvent
  bool rawButtons_ = false;

  std::unique_ptr<PressDeadline> deadline_;  // null without a connection of its own
  double holdDelay_ = 0.35;
  PressId absorbedLetGo_;  // the deadline's newest let-go that the tap has taken notice of
  PressCounter presses_;   // the user's raw middle presses, numbered as the deadline numbers them

  bool suspendedPointer_ = false;
  unsigned heldWhenLetGo_ = 0;  // the server's button state when suspendFor let go of the pointer
  bool suspendedButtons_ = false;
  bool suspendedEscape_ = false;
};

class X11TapService final : public EventTapService {
 public:
  X11TapService(X11Session& session, MainQueue& queue) : session_(session), queue_(queue) {}

  std::shared_ptr<EventTap> createTap(EventKinds kinds, EventTapCallback callback, void* userInfo) override {
    if (!callback) return nullptr;
    // One tap holds the grabs; a newer one replaces it.
    if (auto previous = current_.lock()) previous->retire();
    auto tap = std::make_shared<X11Tap>(session_, queue_, kinds, callback, userInfo);
    current_ = tap;
    return tap;
  }

 private:
  X11Session& session_;
  MainQueue& queue_;
  std::weak_ptr<X11Tap> current_;
};

}  // namespace

std::unique_ptr<EventTapService> createX11EventTapService(X11Session& session, MainQueue& queue) {
  return std::make_unique<X11TapService>(session, queue);
}

}  // namespace mv::linux_platform
