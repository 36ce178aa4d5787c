#pragma once

#include <cstdint>

#include "platform/events.h"

namespace mv {

inline bool isSynthetic(const Event& event) {
  return event.integerValueField(EventField::kEventSourceUserData) == kSyntheticMarker;
}

// Posts one mouse event of `type` at `location` (event coordinates): a fresh source of the HID
// system state, click state 1, the synthetic marker, posted at the session tap. An event that
// cannot be made is skipped.
void postMouseEvent(EventPoster& poster, uint32_t type, Point location, MouseButton button);

// Posts a key down and a key up for `keycode` with exactly `flags`, both carrying the marker and
// `text` as their Unicode string when it is not empty, from `source` (or a fresh HID-state source
// when null), at the HID tap. No pause between the two; an event that cannot be made is skipped.
void postKeyStroke(EventPoster& poster, const EventSource* source, uint16_t keycode, uint64_t flags,
                   const std::u16string& text = {});

}  // namespace mv
