#include "platform/qt/qt_color.h"

#include <algorithm>
#include <array>

namespace mv::desktop {

QColor toQColor(Color color) {
  // Indexed by Color::Name. The hues are the bright variants that read well on a dark panel.
  static constexpr std::array<QRgb, 9> kShades = {
      qRgb(255, 255, 255),  // white
      qRgb(0, 0, 0),        // black
      qRgb(0, 0, 0),        // clear (alpha forced to 0 below)
      qRgb(255, 69, 58),    // red
      qRgb(255, 159, 10),   // orange
      qRgb(142, 142, 147),  // gray
      qRgb(10, 132, 255),   // blue
      qRgb(48, 209, 88),    // green
      qRgb(255, 214, 10),   // yellow
  };
  const auto index = static_cast<size_t>(color.name);
  QColor out = QColor::fromRgb(index < kShades.size() ? kShades[index] : kShades[0]);
  const double alpha = color.name == Color::Name::kClear ? 0.0 : std::clamp(color.alpha, 0.0, 1.0);
  out.setAlphaF(static_cast<float>(alpha));
  return out;
}

}  // namespace mv::desktop
