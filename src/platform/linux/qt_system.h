#pragma once

#include <memory>
#include <string>

#include "platform/system.h"

namespace mv::desktop {

// Opens URLs with the desktop's handler (QDesktopServices). Its Accessibility settings are a
// page of the program's own that explains input access on Linux, written into
// $XDG_DATA_HOME/murmurvane/ (default ~/.local/share) when first asked for. Needs a
// QGuiApplication.
std::unique_ptr<Workspace> makeQtWorkspace();

// The help page's HTML, as the program ships it.
std::string inputAccessPage();

// terminate() quits the Qt event loop once the current callback has returned.
std::unique_ptr<Application> makeQtApplication();

}  // namespace mv::desktop
