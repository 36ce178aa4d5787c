#pragma once

#include <optional>
#include <vector>

#include "platform/geometry.h"

namespace mv {

// Frames are in screen coordinates: origin at the bottom-left corner of the primary screen,
// y upwards. The visible frame leaves out the panels and docks of the desktop.
struct Screen {
  Rect frame;
  Rect visibleFrame;
  friend bool operator==(const Screen&, const Screen&) = default;
};

class Screens {
 public:
  virtual ~Screens() = default;
  // In the platform's order; the first is the primary screen. Empty when there is none.
  virtual std::vector<Screen> screens() = 0;
  // The screen the platform considers main, if any.
  virtual std::optional<Screen> mainScreen() = 0;
  // The pointer position in screen coordinates.
  virtual Point mouseLocation() = 0;
};

}  // namespace mv
