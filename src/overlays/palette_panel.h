#pragma once

#include <memory>

#include "platform/views.h"

namespace mv {

// The panel of the key palette and the clipboard chooser: non-activating, and it refuses to
// become the key or the main window, so the application the user works in keeps keyboard focus
// and selection while its keys are clicked.
inline std::shared_ptr<Panel> makePalettePanel(WindowSystem& windows, Rect contentRect) {
  PanelStyle style;
  style.styleMask = PanelStyle::kNonactivatingPanel;
  style.backing = PanelStyle::kBackingBuffered;
  style.defer = false;
  style.canBecomeKey = false;
  style.canBecomeMain = false;
  return windows.makePanel(contentRect, style);
}

}  // namespace mv
