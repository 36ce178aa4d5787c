#pragma once

#include "platform/platform.h"

namespace mv {

// The panel that offers the clipboard history. Visibility and hit test only, for now.
class ClipChooser {
 public:
  explicit ClipChooser(Platform& platform) : platform_(platform) {}
  ClipChooser(const ClipChooser&) = delete;
  ClipChooser& operator=(const ClipChooser&) = delete;

  bool isVisible() const { return visible_; }
  // Whether a point in event coordinates lies inside the panel. Does not look at visibility.
  bool contains(Point) const { return false; }
  void hide() { visible_ = false; }

 private:
  [[maybe_unused]] Platform& platform_;
  bool visible_ = false;
};

}  // namespace mv
