/*
 * Picks the screen a panel opens on and shifts the panel's lower left corner so that it keeps a
 * margin inside the visible frame.
 */
#include "overlays/placement.h"

#include <algorithm>

namespace mv {

std::optional<Screen> screenUnderPointer(Screens& screens, Point pointer) {
  for (const Screen& s : screens.screens()) {
    if (mouseInRect(pointer, s.frame)) return s;
  }
  return screens.mainScreen();
}

Point clampIntoVisibleFrame(Point origin, Size size, const Rect& v) {
  constexpr double kMargin = 8;
  double x = std::max(origin.x, v.minX() + kMargin);
  // The corner is on the left, so the width counts here: with maxX 1000 and a 340-wide panel, x =
  // 900 becomes 652.
  x = std::min(x, v.maxX() - size.width - kMargin);
  double y = std::max(origin.y, v.minY() + kMargin);
  y = std::min(y, v.maxY() - size.height - kMargin);
  return {x, y};
}

}  // namespace mv
