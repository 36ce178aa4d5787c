#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <functional>
#include <map>

#include "platform/qt/qt_views.h"

class QWidget;

namespace mv::desktop {

// Where a panel goes when the pointer's place is not known (a Wayland session, the pointer over
// a native window that XWayland never sees): the HUD at the bottom centre of an output, this
// far above its edge; another panel where it was last.
inline constexpr int kFixedPlaceBottomMargin = 64;

// The top-left corner of a panel of `size` at the bottom centre of `output`.
QPoint bottomCentre(const QRect& output, QSize size);

// The last place of each panel, by its widget's name: Qt coordinates of its top-left corner.
using LastPlaces = std::map<QString, QPoint>;

// For the panels as XWayland windows on a Wayland session: each panel is shown where it is
// placed while `pointerKnown()` says that the pointer is where XWayland has it; otherwise the
// HUD (the panel that lets the pointer through) at the bottom centre of the primary screen and
// another panel where it was last (else there too), where it stays until dragged.
PanelSurfaces placedWithoutThePointer(std::function<bool()> pointerKnown);

}  // namespace mv::desktop
