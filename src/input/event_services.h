#pragma once

#include <cstdint>
#include <optional>

#include "platform/events.h"

namespace mv {

inline bool isSynthetic(const Event& event) { return event.sourceTag == kSyntheticMarker; }

// Posts one mouse event of `kind` at `location` (event coordinates): a fresh source of the
// devices' state, click count 1, the synthetic marker, posted into the session. An event that
// cannot be made is skipped.
void postMouseEvent(EventPoster& poster, EventKind kind, Point location, Button button);

// Posts a key down and a key up for `key` (none: for `text` alone) with exactly `modifiers`,
// both carrying the marker and `text` when it is not empty, from `source` (or a fresh source of
// the devices' state when null), where the devices' input enters. No pause between the two; an
// event that cannot be made is skipped.
void postKeyStroke(EventPoster& poster, const EventSource* source, std::optional<Key> key, Modifiers modifiers,
                   const std::u16string& text = {});

}  // namespace mv
