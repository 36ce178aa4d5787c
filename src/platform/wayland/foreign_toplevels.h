#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mv::linux_platform {

class WaylandConnection;

// The compositor's list of windows (zwlr_foreign_toplevel_manager_v1, versions 1 to 3: sway and
// other wlroots compositors), native and XWayland windows alike, each with the application id
// it gives, and which one is activated: the one with the keyboard focus. Read from the
// connection's dispatch on the main thread; a window's state counts once the compositor has
// sent all of it (its done event). When the compositor goes, or stops the list, no window is
// activated any more.
class ForeignToplevels {
 public:
  // Null, with a one-line reason in `error`, when the compositor offers no such list (GNOME,
  // KDE): the focus is then the X server's alone, which knows XWayland's windows only.
  static std::unique_ptr<ForeignToplevels> create(WaylandConnection& connection, std::string& error);

  virtual ~ForeignToplevels() = default;

  // The activated window's application id ("" when it gives none); nullopt when no window is
  // activated (or none is known to be).
  virtual std::optional<std::string> activatedAppId() const = 0;
  // Called on the main thread when another window becomes the activated one, none is any more,
  // or the activated one gives another application id; an empty function stops that.
  virtual void watchActivated(std::function<void()> changed) = 0;
};

}  // namespace mv::linux_platform
