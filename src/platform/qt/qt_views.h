#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QPointF>

#include "platform/geometry.h"
#include "platform/views.h"

class QWidget;

namespace mv::desktop {

// Conversion between the core's screen coordinates (origin bottom-left of the primary screen,
// y up) and Qt's global coordinates (top-left of the virtual desktop, y down). The window
// system converts in exactly one place with these; the platform root owns the real mapping.
struct ScreenMapping {
  std::function<QPointF(Point)> toQt;
  std::function<Point(QPointF)> toCore;
};

// A mapping that flips about the primary screen's geometry as Qt reports it at each call.
// Good for tests and tools that run without the platform root.
ScreenMapping primaryScreenMapping();

// How the panels' windows meet the window manager. kManaged: frameless, always-on-top tool
// windows that ask not to be focused, which X11 window managers honour. kUnmanaged: the window
// manager never sees them (override-redirect), for one that focuses every window it manages all
// the same: a Wayland compositor's XWayland windows.
enum class PanelWindows { kManaged, kUnmanaged };

// What follows a panel's widget for as long as it lives, from its events: shown, hidden, moved,
// resized, repainted. Either it shows the widget instead of its own X window, on a surface of
// the compositor's (see platform/wayland/layer_panel.h), keeping the window unmapped
// (Qt::WA_DontShowOnScreen); one that can no longer show it clears that attribute, and the
// panel is its window again. Or it only decides where the window goes (fixed_places.h). A panel
// made without one is its window, where it is placed.
class PanelSurface {
 public:
  virtual ~PanelSurface() = default;
};
// Called for each panel's widget once it is made: a surface, or null for the panel's window.
using PanelSurfaces = std::function<std::unique_ptr<PanelSurface>(QWidget& widget)>;

// Panels as frameless, always-on-top windows that never take keyboard focus and never
// activate the program; views as plain widgets in a tree mirroring the core's subviews. Needs
// a QApplication; every call on the main thread.
std::unique_ptr<WindowSystem> makeQtWindowSystem(ScreenMapping mapping, PanelWindows windows = PanelWindows::kManaged,
                                                 PanelSurfaces surfaces = {});

// For tools that inspect the screen (tests, the UI probe): the widget behind a panel or a view
// made by that window system, or null for any other object.
QWidget* widgetForPanel(const Panel& panel);
QWidget* widgetForView(const View& view);
// The text a label shows now: its string after truncation to the label's width.
std::string shownText(const Label& label);

}  // namespace mv::desktop
