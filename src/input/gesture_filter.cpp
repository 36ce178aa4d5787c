// The tap callback's side of the controller: hands each event to the gesture machine and
// carries out what it decides. Runs inside the tap callback on the main thread: the machine's
// state changes synchronously; anything that shows a window, posts events or ends a recording
// is queued, except the Esc cancel and telling a platform that holds a press back what
// becomes of it.
#include "app/controller.h"
#include "input/event_services.h"

namespace mv {

Event* Controller::handle(EventKind kind, Event* event) {
  if (kind == EventKind::kTapStalled || kind == EventKind::kTapPreempted) {
    // Naming the middle button, the notice says that the press the tap held went on without
    // the filter; otherwise the gesture state is kept.
    if (kind == EventKind::kTapStalled && event && event->button == Button::kMiddle) {
      carryOut(gestures_.onTapStalled());
    }
    if (tap_) tap_->enable(true);
    return event;
  }
  if (!event || isSynthetic(*event)) return event;
  if (kind == EventKind::kButtonDown && event->button == Button::kLeft && chooser.isVisible() && !chooser.contains(event->location)) {
    // A click outside the chooser closes it and still reaches what it was meant for.
    platform_.mainQueue().post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->chooser.hide();
    });
  }
  const GestureMachine::Outcome outcome = gestures_.onEvent(kind, *event);
  carryOut(outcome);
  return outcome.swallow ? nullptr : event;
}

void Controller::carryOut(const GestureMachine::Outcome& outcome) {
  using Action = GestureMachine::Action;
  MainQueue& queue = platform_.mainQueue();
  for (Action action : outcome) {
    switch (action) {
      case Action::kCancelHold:
        if (holdWork_) holdWork_->cancel();
        holdWork_.reset();
        break;
      case Action::kScheduleHold:
        if (tap_) tap_->setHoldDelay(prefs_.holdDelay());  // the next press's, if it changed
        holdWork_ = std::make_shared<WorkItem>([weak = weak_from_this()] {
          if (auto self = weak.lock()) self->carryOut(self->gestures_.onHoldDeadline());
        });
        queue.postAfter(prefs_.holdDelay(), holdWork_);
        break;
      case Action::kKeepPress:
        if (tap_) tap_->keepPress();
        break;
      case Action::kTogglePalette:
        queue.post([weak = weak_from_this()] {
          if (auto self = weak.lock()) self->palette.toggle();
        });
        break;
      case Action::kCancelRecording: cancelRecording(); break;
      case Action::kLetClickThrough:
      case Action::kLetDragThrough: {
        // The user's own press, at once when the platform still holds it back: every moment
        // it waits, the pointer stands still. Else one made in its place, queued.
        if (tap_ && tap_->letPressThrough()) break;
        const bool click = action == Action::kLetClickThrough;
        queue.post([weak = weak_from_this(), at = outcome.at, click, to = click ? outcome.at : outcome.dragTo] {
          if (auto self = weak.lock()) {
            self->postPressInstead(at, click ? EventKind::kButtonUp : EventKind::kDrag, to);
          }
        });
        break;
      }
      case Action::kHoldAction: holdAction(); break;
      case Action::kReleaseAction:
        queue.post([self = shared_from_this()] { self->releaseAction(); });
        break;
    }
  }
}

void Controller::postPressInstead(Point pressedAt, EventKind thenKind, Point thenAt) {
  EventPoster& poster = platform_.eventPoster();
  postMouseEvent(poster, EventKind::kButtonDown, pressedAt, Button::kMiddle);
  postMouseEvent(poster, thenKind, thenAt, Button::kMiddle);
}

}  // namespace mv
