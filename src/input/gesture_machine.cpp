#include "input/gesture_machine.h"

#include <cmath>

#include "settings/prefs.h"

namespace mv {

namespace {
GestureMachine::Outcome passed() { return {}; }
GestureMachine::Outcome swallowed() {
  GestureMachine::Outcome outcome;
  outcome.swallow = true;
  return outcome;
}
}  // namespace

GestureMachine::Outcome GestureMachine::onEvent(EventKind kind, const Event& event) {
  const bool left = event.button == Button::kLeft;
  switch (kind) {
    case EventKind::kButtonDown:
      if (left) return onLeftDown();
      break;
    case EventKind::kButtonUp:
      if (left) return onLeftUp();
      break;
    case EventKind::kKeyDown: return onKeyDown(event);
    case EventKind::kDrag: break;
    default: return passed();
  }
  // A left drag leaves the first switch as well, as do events of other buttons; they all pass
  // here.
  if (event.button != Button::kMiddle) return passed();
  switch (kind) {
    case EventKind::kButtonDown: return onMiddleDown(event);
    case EventKind::kDrag: return onMiddleDragged(event);
    default: return onMiddleUp();
  }
}

GestureMachine::Outcome GestureMachine::onLeftDown() {
  // During a recording the left button is the user's again: it reaches the panels and apps.
  if (phase_ == Phase::kIdle || recording_ || !prefs_.enabled()) return passed();
  Outcome outcome = swallowed();
  outcome.add(Action::kCancelHold);
  // A held press was already kept at its deadline, and in the chord phase an earlier left click
  // did it, so only a pending one needs this.
  if (phase_ == Phase::kPending) outcome.add(Action::kKeepPress);
  outcome.add(Action::kTogglePalette);
  phase_ = Phase::kChord;
  // Kept apart from phase_ because the middle button may come up first and make the phase idle
  // while the left release is still due.
  swallowLeftUp_ = true;
  return outcome;
}

GestureMachine::Outcome GestureMachine::onLeftUp() {
  if (!swallowLeftUp_) return passed();
  swallowLeftUp_ = false;
  return swallowed();
}

GestureMachine::Outcome GestureMachine::onKeyDown(const Event& event) {
  if (!recording_ || event.key != Key::kEscape) return passed();
  Outcome outcome = swallowed();
  outcome.add(Action::kCancelRecording);
  return outcome;
}

GestureMachine::Outcome GestureMachine::onMiddleDown(const Event& event) {
  if (!prefs_.enabled()) return passed();
  // A press while one is taken: the release of the earlier one was lost. The new press starts
  // over; the earlier hold timer still runs, and finds the new press pending or held.
  phase_ = Phase::kPending;
  pressLocation_ = event.location;
  Outcome outcome = swallowed();
  outcome.add(Action::kScheduleHold);
  return outcome;
}

GestureMachine::Outcome GestureMachine::onMiddleDragged(const Event& event) {
  if (phase_ == Phase::kIdle) return passed();
  Outcome outcome = swallowed();
  const double distance = std::hypot(event.location.x - pressLocation_.x, event.location.y - pressLocation_.y);
  // From a press at (100, 100), moving to (106, 106) is about 8.5 points and becomes a drag; (108,
  // 100) is exactly 8 and stays pending. Going idle lets the later motion and release pass.
  if (phase_ == Phase::kPending && distance > kDragDistance) {
    // The application's drag: it gets the press and everything after it.
    phase_ = Phase::kIdle;
    outcome.add(Action::kCancelHold);
    outcome.add(Action::kLetDragThrough);
    outcome.at = pressLocation_;
    outcome.dragTo = event.location;
  }
  return outcome;
}

GestureMachine::Outcome GestureMachine::onMiddleUp() {
  const Phase was = phase_;
  if (was == Phase::kIdle) return passed();
  phase_ = Phase::kIdle;
  Outcome outcome = swallowed();
  outcome.add(Action::kCancelHold);
  // A chord, or a hold whose recording is already over, ends with nothing but the timer's
  // cancellation.
  if (was == Phase::kPending) {
    outcome.add(Action::kLetClickThrough);
    outcome.at = pressLocation_;
  } else if (was == Phase::kHeld && recording_) {
    outcome.add(Action::kReleaseAction);
  }
  return outcome;
}

GestureMachine::Outcome GestureMachine::onTapStalled() {
  Outcome outcome;
  if (phase_ != Phase::kPending) return outcome;
  phase_ = Phase::kIdle;
  outcome.add(Action::kCancelHold);
  return outcome;
}

GestureMachine::Outcome GestureMachine::onHoldDeadline() {
  Outcome outcome;
  // A timer left from an earlier press can fire when the phase has moved on; that deadline changes
  // nothing and returns no actions.
  if (phase_ != Phase::kPending || recording_) return outcome;
  phase_ = Phase::kHeld;
  outcome.add(Action::kKeepPress);
  outcome.add(Action::kHoldAction);
  return outcome;
}

}  // namespace mv
