#pragma once

#include <cstdint>
#include <optional>

namespace mv::linux_platform {

// Whether the pointer position XWayland reports is where the pointer is. XWayland follows the
// pointer only while it is over one of its own windows; over a native Wayland window it keeps
// the place where the pointer left, or the place it started with when the pointer has never
// been over one of its windows. Two signs tell the position is stale:
//   - no X window is under it (after the pointer left the last one, XWayland puts it on the
//     root window);
//   - the mouse moved since the last look (the kernel devices' motion count grew) while the
//     position stayed where it was.
// With neither sign the verdict of the last look stands while nothing changed, and the position
// is taken as known otherwise. A pointer that moved and came back to the very pixel XWayland
// last had counts as not known: the callers then take a fixed place, which is never wrong.
// Without the kernel's count (motion unknown), only the first sign is read.
class XWaylandPointer {
 public:
  struct Look {
    int x = 0, y = 0;
    bool overWindow = false;             // an X window is under the position
    std::optional<uint64_t> motions;     // the kernel devices' motion frames so far
  };

  // Takes a look and says whether its position is known.
  bool known(const Look& now);

 private:
  std::optional<Look> last_;
  bool known_ = true;
};

}  // namespace mv::linux_platform
