/*
 * Shows one line of text and a coloured dot in a click-through panel by the pointer. The
 * constructor builds the panel and its two views once; show() recolours, rewrites, places and
 * raises them, while update() and level() each change one view in place and neither move nor
 * reveal the panel. flash() is show() plus a hide posted to the main queue.
 */
#include "overlays/hud.h"

#include <algorithm>

#include "overlays/floating_panels.h"
#include "overlays/placement.h"
#include "overlays/view_identifiers.h"

namespace mv {

namespace {
constexpr Size kPanelSize{340, 44};
constexpr double kFlashSeconds = 2.2;
}  // namespace

std::shared_ptr<HUD> HUD::create(Platform& platform) { return std::shared_ptr<HUD>(new HUD(platform)); }

HUD::HUD(Platform& platform) : platform_(platform) {
  WindowSystem& ws = platform.windows();
  PanelStyle style;
  style.defer = true;
  panel = ws.makePanel(Rect{{0, 0}, kPanelSize}, style);
  configureFloatingPanel(*panel, view_id::kHUD, window_level::kStatus,
                         collection_behavior::kCanJoinAllSpaces | collection_behavior::kStationary |
                             collection_behavior::kFullScreenAuxiliary);
  panel->setIgnoresMouseEvents(true);
  auto background = makeDarkBackground(ws, Rect{{0, 0}, kPanelSize}, 12);
  panel->setContentView(background);

  dot = ws.makeView(Rect{{14, 16}, {12, 12}});
  dot->setIdentifier(view_id::kHUDDot);
  dot->setWantsLayer(true);
  dot->setLayerCornerRadius(6);
  dot->setLayerBackgroundColor(Color::systemRed());
  background->addSubview(dot);

  label = ws.makeLabel("");
  label->setIdentifier(view_id::kHUDLabel);
  // Starts 8 points right of the dot (14 + 12 + 8 = 34) and ends 12 short of the panel's right
  // edge (34 + 294 = 328 of 340).
  label->setFrame(Rect{{34, 12}, {294, 20}});
  label->setFont(13, FontWeight::kMedium);
  label->setTextColor(Color::white());
  // Cutting at the head keeps the end of a long text in view.
  label->setLineBreakMode(LineBreakMode::kTruncatingHead);
  label->setMaximumNumberOfLines(1);
  background->addSubview(label);
}

void HUD::show(const std::string& text, Color color) {
  dot->setLayerBackgroundColor(color);
  // An earlier level() may have left the dot faded.
  dot->setAlphaValue(1.0);
  label->setStringValue(text);

  Point m = platform_.screens().mouseLocation();
  // y grows upwards and the origin is the lower left corner, so the 44-high panel has its top edge
  // 18 points below the pointer.
  Point origin{m.x + 18, m.y - 62};
  if (auto screen = screenUnderPointer(platform_.screens(), m)) {
    origin = clampIntoVisibleFrame(origin, panel->frame().size, screen->visibleFrame);
  }
  panel->setFrameOrigin(origin);
  panel->orderFrontRegardless();
}

void HUD::update(const std::string& text) { label->setStringValue(text); }

void HUD::level(float level) {
  // Level 0 gives 0.35, so the dot never vanishes; 0.02 gives 0.36 + 0.35 = 0.71; from about 0.036
  // on it is fully opaque.
  float opacity = std::min(level * 18.0f, 0.65f) + 0.35f;
  dot->setAlphaValue(opacity);
}

void HUD::flash(const std::string& text, Color color) {
  show(text, color);
  platform_.mainQueue().postAfter(kFlashSeconds, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->panel->orderOut();
  });
}

void HUD::hide() { panel->orderOut(); }

}  // namespace mv
