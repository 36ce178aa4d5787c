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

  // Half-open containment: the left and bottom edges belong to the rectangle, the right and
  // top edges do not.
  bool contains(Point p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }

  friend bool operator==(const Rect&, const Rect&) = default;
};

// The unflipped mouse-in-rectangle test used to find the screen under the pointer: the left and
// top edges belong to the rectangle, the right and bottom edges do not (the pointer's hot spot
// lies below and right of its point).
inline bool mouseInRect(Point p, const Rect& r) {
  return p.x >= r.minX() && p.x < r.maxX() && p.y > r.minY() && p.y <= r.maxY();
}

}  // namespace mv
