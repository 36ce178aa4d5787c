#pragma once

#include <optional>
#include <vector>

#include "platform/screens.h"

namespace mv {

// The screen a floating panel opens on: the first screen whose frame holds the pointer, else the
// main screen, which may be absent.
std::optional<Screen> screenUnderPointer(Screens& screens, Point pointer);

// Keeps a panel of `size` at `origin` 8 points inside `visible`. Lower bounds first, then upper
// bounds, so on a visible frame too small for the panel the right and top margins win.
Point clampIntoVisibleFrame(Point origin, Size size, const Rect& visible);

}  // namespace mv
