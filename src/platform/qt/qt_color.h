#pragma once

#include <QColor>

#include "platform/color.h"

namespace mv::desktop {

// The shade of a named system colour on the program's dark panels, with the colour's alpha.
// One table for every Qt service, so a tint looks the same on a key, a dot and an icon.
QColor toQColor(Color color);

}  // namespace mv::desktop
