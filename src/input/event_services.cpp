#include "input/event_services.h"

namespace mv {

void postMouseEvent(EventPoster& poster, uint32_t type, Point location, MouseButton button) {
  auto source = poster.createSource(EventSourceState::kHIDSystem);
  auto event = poster.createMouseEvent(source ? &*source : nullptr, type, location, button);
  if (!event) return;
  event->setIntegerValueField(EventField::kMouseEventClickState, 1);
  event->setIntegerValueField(EventField::kEventSourceUserData, kSyntheticMarker);
  poster.post(EventTapLocation::kSession, *event);
}

void postKeyStroke(EventPoster& poster, const EventSource* source, uint16_t keycode, uint64_t flags,
                   const std::u16string& text) {
  std::optional<EventSource> own;
  if (!source) {
    own = poster.createSource(EventSourceState::kHIDSystem);
    source = own ? &*own : nullptr;
  }
  for (bool down : {true, false}) {
    auto event = poster.createKeyboardEvent(source, keycode, down);
    if (!event) continue;
    event->flags = flags;
    if (!text.empty()) event->unicodeString = text;
    event->setIntegerValueField(EventField::kEventSourceUserData, kSyntheticMarker);
    poster.post(EventTapLocation::kHID, *event);
  }
}

}  // namespace mv
