/*
 * Builds and posts synthetic mouse and key events, tagging each with the marker by which the tap's
 * handler recognizes them through isSynthetic and passes them on instead of treating them as user
 * input.
 */
#include "input/event_services.h"

namespace mv {

void postMouseEvent(EventPoster& poster, EventKind kind, Point location, Button button) {
  auto source = poster.createSource(SourceState::kDevices);
  auto event = poster.createMouseEvent(source ? &*source : nullptr, kind, location, button);
  if (!event) return;
  event->clickCount = 1;
  event->sourceTag = kSyntheticMarker;
  poster.post(PostPoint::kSession, *event);
}

void postKeyStroke(EventPoster& poster, const EventSource* source, std::optional<Key> key, Modifiers modifiers,
                   const std::u16string& text) {
  // Declared outside the loop because source may point into it, and both the key down and the key
  // up use that source.
  std::optional<EventSource> own;
  if (!source) {
    own = poster.createSource(SourceState::kDevices);
    source = own ? &*own : nullptr;
  }
  for (bool down : {true, false}) {
    auto event = poster.createKeyboardEvent(source, key, down);
    // Moving on instead of returning means a key down that could not be made does not hold back
    // the key up.
    if (!event) continue;
    event->modifiers = modifiers;
    if (!text.empty()) event->text = text;
    event->sourceTag = kSyntheticMarker;
    poster.post(PostPoint::kDevices, *event);
  }
}

}  // namespace mv
