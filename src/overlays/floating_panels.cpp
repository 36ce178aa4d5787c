/*
 * Builds what the floating panels have in common: a bare non-activating panel, the look and level
 * laid over it, and the blurred backdrop that becomes its content. The panel comes first, is then
 * configured, and takes the backdrop as its content view, to which the caller adds its own views.
 */
#include "overlays/floating_panels.h"

namespace mv {

std::shared_ptr<Panel> makePalettePanel(WindowSystem& windows, Rect contentRect) {
  PanelStyle style;
  style.styleMask = PanelStyle::kNonactivatingPanel;
  style.backing = PanelStyle::kBackingBuffered;
  style.defer = false;
  style.canBecomeKey = false;
  style.canBecomeMain = false;
  return windows.makePanel(contentRect, style);
}

void configureFloatingPanel(Panel& panel, const std::string& identifier, int level, uint64_t behavior) {
  panel.setIdentifier(identifier);
  panel.setLevel(level);
  // Not opaque and a clear colour go together: if the panel painted its own rectangle, square
  // corners would show behind the rounded background.
  panel.setOpaque(false);
  panel.setBackgroundColor(Color::clear());
  panel.setHasShadow(true);
  panel.setHidesOnDeactivate(false);
  panel.setCollectionBehavior(behavior);
  panel.setAppearance("dark-vibrant");
}

std::shared_ptr<VisualEffectView> makeDarkBackground(WindowSystem& windows, Rect frame, double cornerRadius) {
  auto view = windows.makeVisualEffectView(frame);
  view->setMaterial(VisualEffectView::kMaterialHUDWindow);
  view->setBlendingMode(VisualEffectView::kBlendingBehindWindow);
  view->setState(VisualEffectView::kStateActive);
  view->setWantsLayer(true);
  view->setLayerCornerRadius(cornerRadius);
  view->setLayerMasksToBounds(true);
  return view;
}

}  // namespace mv
