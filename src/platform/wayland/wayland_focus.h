#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/events.h"
#include "platform/linux/poster_over.h"
#include "platform/x11/x11_focus.h"
#include "platform/x11/x11_keys.h"

namespace mv::linux_platform {

class ForeignToplevels;

// The keys of the application with the keyboard focus on a Wayland session, from what XWayland
// says of its focus (`xFocus`) and the application id of the window the compositor has
// activated (nullopt: none, or the compositor does not say). The compositor lists XWayland's
// windows too, by their WM_CLASS: an activated window whose id is the class or instance of the
// X focus is that XWayland window, and gets its keys by its WM_CLASS. Any other activated window
// is a native one, which XWayland knows nothing of (its focus is then None, or a window that no
// longer has the keyboard): it gets the keys of its application id. Without an activated window
// the X focus is all there is.
const ApplicationKeys* focusedApplicationKeys(const FocusedWindow& xFocus,
                                              const std::optional<std::string>& activatedAppId);

// The focus questions of a Wayland session, answered by focusedApplicationKeys for the X focus
// that `xFocus` reads and the window `toplevels` has activated (null: the compositor does not
// list its windows, and the X server's focus alone counts, as on X11; a native window then
// prefers typed text, said once). Every other call goes to `other`; both must outlive the
// poster. The focus is watched on both sides.
class WaylandFocusPoster : public PosterOver {
 public:
  using PosterOver::PosterOver;
  // The focused application's keys, for the key posters.
  virtual const ApplicationKeys* focusedKeys() = 0;
};

std::unique_ptr<WaylandFocusPoster> createWaylandFocusPoster(EventPoster& other, ForeignToplevels* toplevels,
                                                             std::function<FocusedWindow()> xFocus);

}  // namespace mv::linux_platform
