// The hold / chord / release state machine of the middle button. Runs inside the tap callback
// on the main thread: state flags change synchronously here; anything that shows a window,
// posts events or ends a recording is queued, except the Esc cancel.
#include "app/controller.h"
#include "input/event_services.h"

namespace mv {

namespace {
constexpr int64_t kMiddleButton = 2;
constexpr int64_t kEscapeKeyCode = 53;
}  // namespace

Event* Controller::handle(uint32_t type, Event* event) {
  using namespace event_type;
  if (type == kTapDisabledByTimeout || type == kTapDisabledByUserInput) {
    if (tap) tap->enable(true);
    return event;
  }
  if (!event || isSynthetic(*event)) return event;
  switch (type) {
    case kLeftMouseDown: return handleLeftDown(event);
    case kLeftMouseUp: return handleLeftUp(event);
    case kKeyDown: return handleKeyDown(event);
    default: break;
  }
  if (!prefs_.enabled() || event->integerValueField(EventField::kMouseEventButtonNumber) != kMiddleButton) {
    return event;
  }
  switch (type) {
    case kOtherMouseDragged: return pressing ? nullptr : event;
    case kOtherMouseDown: return handleMiddleDown(event);
    case kOtherMouseUp: return handleMiddleUp(event);
    default: return event;
  }
}

Event* Controller::handleLeftDown(Event* event) {
  if (chooser.isVisible() && !chooser.contains(event->location)) {
    platform_.mainQueue().post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->chooser.hide();
    });
  }
  if (!prefs_.enabled() || !pressing || recording) return event;
  cancelHoldTimer();
  chordUsed = true;
  swallowLeftUp = true;
  platform_.mainQueue().post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->palette.toggle();
  });
  return nullptr;
}

Event* Controller::handleLeftUp(Event* event) {
  if (!swallowLeftUp) return event;
  swallowLeftUp = false;
  return nullptr;
}

Event* Controller::handleKeyDown(Event* event) {
  if (recording && event->integerValueField(EventField::kKeyboardEventKeycode) == kEscapeKeyCode) {
    cancelRecording();
    return nullptr;
  }
  return event;
}

Event* Controller::handleMiddleDown(Event* event) {
  chordUsed = false;
  pressing = true;
  pressLocation = event->location;
  // An item still stored from an earlier press is released, not cancelled: the hold action
  // re-checks the flags, so a stale timer cannot start a second recording.
  holdWork = std::make_shared<WorkItem>([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->holdAction();
  });
  platform_.mainQueue().postAfter(prefs_.holdDelay(), holdWork);
  return nullptr;
}

Event* Controller::handleMiddleUp(Event* event) {
  if (!pressing) return event;
  pressing = false;
  cancelHoldTimer();
  if (chordUsed) {
    chordUsed = false;
    return nullptr;
  }
  if (!recording) {
    platform_.mainQueue().post([weak = weak_from_this(), at = pressLocation] {
      if (auto self = weak.lock()) self->replayMiddleClick(at);
    });
    return nullptr;
  }
  platform_.mainQueue().post([self = shared_from_this()] { self->releaseAction(); });
  return nullptr;
}

void Controller::cancelHoldTimer() {
  if (holdWork) holdWork->cancel();
  holdWork.reset();
}

void Controller::replayMiddleClick(Point location) {
  for (uint32_t type : {event_type::kOtherMouseDown, event_type::kOtherMouseUp}) {
    postMouseEvent(platform_.eventPoster(), type, location, MouseButton::kCenter);
  }
}

}  // namespace mv
