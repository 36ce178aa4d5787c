#pragma once

#include <memory>
#include <string>

#include "platform/views.h"

namespace mv {

// The panel of the key palette and the clipboard chooser: non-activating, and it refuses to
// become the key or the main window, so the application the user works in keeps keyboard focus
// and selection while its keys are clicked.
std::shared_ptr<Panel> makePalettePanel(WindowSystem& windows, Rect contentRect);

// What every floating panel of the program shares: see-through with a shadow, dark, kept when
// the program is not active, named for inspection, at `level` and on the desktops `behavior`
// allows.
void configureFloatingPanel(Panel& panel, const std::string& identifier, int level, uint64_t behavior);

// The dark, translucent, rounded background the panels draw their content on.
std::shared_ptr<VisualEffectView> makeDarkBackground(WindowSystem& windows, Rect frame, double cornerRadius);

}  // namespace mv
