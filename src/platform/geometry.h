#pragma once

namespace mv {

// Points and sizes are in points. Which coordinate system a value is in (event coordinates:
// origin top-left of the primary display, y down; screen coordinates: origin bottom-left of
// the primary screen, y up) is stated where it is used.
struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  Point origin;
  Size size;

  double minX() const { return origin.x; }
  double minY() const { return origin.y; }
  double maxX() const { return origin.x + size.width; }
  double maxY() const { return origin.y + size.height; }

  // Half-open containment: left and bottom edges belong to the rectangle, right and top do
  // not. This is both the unflipped mouse-in-rectangle test and the point-in-rectangle test.
  bool contains(Point p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }

  friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace mv
