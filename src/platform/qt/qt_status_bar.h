#pragma once

#include <memory>
#include <string>

#include "platform/status_bar.h"

class QIcon;
class QMenu;

namespace mv::desktop {

// The status item as a system-tray icon with a context menu built from the core's menu model.
// Shows through whichever host runs: a StatusNotifierItem host over D-Bus or an XEmbed tray.
// Without any, it says so once on stderr and the program works on without a menu. Needs a
// QApplication; every call on the main thread.
std::unique_ptr<StatusBar> makeQtStatusBar();

// For tools that inspect the menu (tests, the UI probe): the Qt menu an item of that status bar
// shows now, or null.
QMenu* menuForItem(const StatusItem& item);
// The icon drawn for a status symbol ("mic", "mic.fill", "exclamationmark.triangle"; any other
// name draws "mic").
QIcon statusSymbolIcon(const std::string& symbolName);
// The icon the tray shows for a status symbol: the icon theme's, where it has one
// (org.murmurvane.murmurvane-symbolic, microphone-sensitivity-high-symbolic,
// dialog-warning-symbolic), a symbolic one drawn light on a dark halo, a recording's with a red
// dot; else the drawn one.
QIcon statusIcon(const std::string& symbolName);

}  // namespace mv::desktop
