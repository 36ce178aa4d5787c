/*
 * Judges each look against the previous one: a changed position over an X window counts as known,
 * and so does a first look there.
 */
#include "platform/linux/xwayland_pointer.h"

namespace mv::linux_platform {

bool XWaylandPointer::known(const Look& now) {
  const bool stayed = last_ && last_->x == now.x && last_->y == now.y;
  const bool moved = last_ && now.motions && last_->motions && *now.motions != *last_->motions;
  if (!now.overWindow) {
    known_ = false;
  } else if (stayed) {
    if (moved) known_ = false;
  } else {
    known_ = true;
  }
  last_ = now;
  return known_;
}

}  // namespace mv::linux_platform
