#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/events.h"

namespace mv::sim {

// The scenario format's numbers and names for the platform's input words, in one place: the
// scenario parser reads them and the trace prints them. Key codes and modifier flag bits are
// the format's own; in the simulated system Command is a key of its own, apart from Ctrl.

// The named key of a scenario key code; none for a code the program has no name for.
std::optional<Key> keyForCode(int64_t code);
// The key code of a key event; 0 for one without a key (a run of typed text).
int64_t codeOfKey(std::optional<Key> key);
// The flag bits of a set of modifiers (Command 0x100000, Shift 0x20000...).
uint64_t flagBits(Modifiers modifiers);
// Scenario button numbers are the buttons' own: 0 left, 1 right, 2 middle, 3 and up the extra
// buttons.
inline Button buttonForNumber(int64_t number) { return static_cast<Button>(number); }
inline int64_t buttonNumber(Button button) { return static_cast<int64_t>(button); }
// The trace's name of an event: "left-down" for the left button, "other-down" for any other;
// "tap-disabled-timeout" for a stalled tap.
std::string eventName(EventKind kind, Button button);

}  // namespace mv::sim
