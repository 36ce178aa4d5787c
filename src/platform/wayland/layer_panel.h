#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/qt/qt_views.h"

namespace mv::linux_platform {
class WaylandConnection;
}

namespace mv::wayland {

// The panels as the compositor's own layer surfaces, where it offers a layer shell (sway and
// other wlroots compositors). Qt stays on XWayland: each panel keeps its widget, whose X
// window is never mapped; the widget is rendered into shared-memory buffers of a surface on the
// overlay layer, which never takes the keyboard (keyboard interactivity none), placed by its
// margins from an output's top-left corner (see create for where they go when the pointer's
// position is not known). Presses, motion and releases of the compositor's
// pointer on a panel's surface reach the widget as Qt's mouse events, so keys are clicked and
// the palette is dragged as on its window; the HUD lets the pointer through.
//
// A panel whose surface cannot be had (the compositor closes it, or never answers it, or the
// connection goes) is its override-redirect XWayland window again from then on.
class LayerPanels {
 public:
  // Null, with a one-line reason in `error`, when the compositor offers no layer shell, no
  // shared memory or no compositor global. `pointerKnown` (main thread, may be empty) says
  // whether the pointer is where XWayland has it as a panel shows; while it is not, the
  // panels go to fixed places: the HUD to the bottom centre of the output the compositor
  // chooses, the others to where they were last.
  static std::unique_ptr<LayerPanels> create(linux_platform::WaylandConnection& connection,
                                             std::function<bool()> pointerKnown, std::string& error);

  virtual ~LayerPanels() = default;

  // For makeQtWindowSystem: a layer surface for each panel's widget. The surfaces made keep
  // what they need; once this object is gone they hold nothing of the compositor's and show
  // nothing. Main thread only; this object goes before the connection.
  virtual desktop::PanelSurfaces surfaces() = 0;
};

}  // namespace mv::wayland
