#pragma once

#include "platform/geometry.h"

namespace mv::linux_platform {

// The one place where the desktop's coordinates meet the core's.
//
// Desktop coordinates are Qt's: logical pixels, origin at the top-left corner of the virtual
// desktop, y down. X root coordinates are device pixels of the same desktop. The core uses
// event coordinates (origin top-left of the primary screen, y down) and screen coordinates
// (origin bottom-left of the primary screen, y up), both in logical pixels.
struct DesktopLayout {
  Rect primary{{0, 0}, {0, 0}};  // the primary screen, desktop coordinates
  double scale = 1;              // X root pixels per logical pixel (the primary screen's ratio)
};

Point eventFromDesktop(const DesktopLayout& layout, Point desktop);
Point screenFromDesktop(const DesktopLayout& layout, Point desktop);
// A desktop rectangle (origin at its top-left corner) as a screen rectangle (origin at its
// bottom-left corner).
Rect screenFromDesktop(const DesktopLayout& layout, const Rect& desktop);

// A screen point as a desktop point: the inverse of screenFromDesktop.
Point desktopFromScreen(const DesktopLayout& layout, Point screen);

Point eventFromRoot(const DesktopLayout& layout, double rootX, double rootY);
struct RootPoint {
  int x = 0;
  int y = 0;
  friend bool operator==(const RootPoint&, const RootPoint&) = default;
};
RootPoint rootFromEvent(const DesktopLayout& layout, Point event);

// The layout now, from QGuiApplication (an empty primary screen when there is none).
DesktopLayout currentDesktopLayout();

}  // namespace mv::linux_platform
