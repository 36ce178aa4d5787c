#pragma once

#include <memory>
#include <string>

#include "platform/system.h"

namespace mv::desktop {

// Opens URLs with the desktop's handler (QDesktopServices). Its Accessibility settings are the
// help page the program ships, which explains input access on Linux: helpPage("input-access.html").
// Needs a QGuiApplication.
std::unique_ptr<Workspace> makeQtWorkspace();

// A help page shipped with the program: share/doc/murmurvane/NAME beside the folder the
// program is in (bin when installed; src or tests in the build tree). Empty when it is not
// there.
std::string helpPage(const std::string& name);

// terminate() quits the Qt event loop once the current callback has returned.
std::unique_ptr<Application> makeQtApplication();

}  // namespace mv::desktop
