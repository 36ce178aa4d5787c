/*
 * Converts points between desktop, event, screen and X root coordinates: shifts by the primary
 * screen's origin, flips y for screen points and scales for root ones.
 */
#include "platform/linux/linux_coordinates.h"

#include <cmath>

namespace mv::linux_platform {

Point eventFromDesktop(const DesktopLayout& layout, Point desktop) {
  return {desktop.x - layout.primary.origin.x, desktop.y - layout.primary.origin.y};
}

Point screenFromDesktop(const DesktopLayout& layout, Point desktop) {
  return {desktop.x - layout.primary.origin.x, layout.primary.maxY() - desktop.y};
}

Point desktopFromScreen(const DesktopLayout& layout, Point screen) {
  return {screen.x + layout.primary.origin.x, layout.primary.maxY() - screen.y};
}

Rect screenFromDesktop(const DesktopLayout& layout, const Rect& desktop) {
  // The flip makes the largest desktop y the smallest screen y: with a primary maxY of 1080, a
  // rectangle at y 100, 50 high, gets y 930.
  const Point bottomLeft = screenFromDesktop(layout, Point{desktop.minX(), desktop.maxY()});
  return Rect{bottomLeft, desktop.size};
}

Point eventFromRoot(const DesktopLayout& layout, double rootX, double rootY) {
  // A scale of zero or less counts as 1, so the division stays defined.
  const double scale = layout.scale > 0 ? layout.scale : 1;
  return eventFromDesktop(layout, Point{rootX / scale, rootY / scale});
}

RootPoint rootFromEvent(const DesktopLayout& layout, Point event) {
  const double scale = layout.scale > 0 ? layout.scale : 1;
  // The origin is in logical pixels, so it is added before scaling: event x 10, origin 100, scale
  // 2 give 220.
  const double x = (event.x + layout.primary.origin.x) * scale;
  const double y = (event.y + layout.primary.origin.y) * scale;
  return {static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))};
}

}  // namespace mv::linux_platform
