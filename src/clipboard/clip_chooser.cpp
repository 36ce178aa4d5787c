/*
 * Shows clipboard entries as rows of clickable keys in a floating panel. The constructor makes an
 * empty panel once; each show() discards the old content, sizes the panel for the number of
 * entries, adds the header and rows, and has place() position it near the pointer. Presses come
 * back through a weak token, hide the panel and call onPick or onClear, which the owner sets.
 */
#include "clipboard/clip_chooser.h"

#include <cmath>

#include "overlays/floating_panels.h"
#include "overlays/placement.h"
#include "overlays/view_identifiers.h"

namespace mv {

namespace {
constexpr double kRowPitch = 34;
// Only a starting size: show() sets the real height before the panel is brought to the front.
constexpr double kInitialHeight = 100;
}  // namespace

ClipChooser::ClipChooser(Platform& platform) : platform_(platform), self_(std::make_shared<ClipChooser*>(this)) {
  WindowSystem& ws = platform.windows();
  panel_ = makePalettePanel(ws, Rect{{0, 0}, {kWidth, kInitialHeight}});
  configureFloatingPanel(*panel_, view_id::kChooser, window_level::kPopUpMenu,
                         collection_behavior::kCanJoinAllSpaces | collection_behavior::kFullScreenAuxiliary);
  bg_ = makeDarkBackground(ws, Rect{{0, 0}, {kWidth, kInitialHeight}}, 12);
  panel_->setContentView(bg_);
}

std::string ClipChooser::age(TimePoint date, TimePoint now) {
  // Whole seconds, fraction dropped: 59.9 gives "just now" and 125 gives "2m ago".
  const double seconds = std::trunc(now - date);
  if (!(seconds >= 60)) return "just now";
  return std::to_string(static_cast<long long>(seconds / 60)) + "m ago";
}

void ClipChooser::show(const std::vector<ClipboardHistory::Entry>& entries) {
  for (const auto& view : bg_->subviews()) view->removeFromSuperview();
  keys_.clear();

  const double n = static_cast<double>(entries.size());
  // One pitch per row plus 40 for the header and margins. Two entries give 108: the first row
  // spans 42 to 72, the second 8 to 38, with y counted upwards from the bottom.
  const double h = kRowPitch * n + 40;
  panel_->setContentSize(Size{kWidth, h});
  bg_->setFrame(Rect{{0, 0}, {kWidth, h}});

  WindowSystem& ws = platform_.windows();
  auto title = ws.makeLabel("Clipboard \xC2\xB7 pick one to paste");
  title->setFrame(Rect{{12, h - 28}, {250, 16}});
  title->setFont(11, FontWeight::kSemibold);
  title->setTextColor(Color::white(0.6));
  bg_->addSubview(title);

  // The token tells a press whether the chooser still exists; locking it does not keep the chooser
  // alive.
  std::weak_ptr<ClipChooser*> weak = self_;
  auto close = KeyView::create(platform_, "\xE2\x9C\x95", Rect{{384, h - 32}, {28, 24}}, TextAlignment::kCenter);
  close->setTint(Color::systemRed(0.35));
  close->onPress = [weak](int64_t) {
    if (auto c = weak.lock()) (*c)->hide();
  };
  auto clear = KeyView::create(platform_, "Clear all", Rect{{306, h - 32}, {72, 24}}, TextAlignment::kCenter);
  clear->onPress = [weak](int64_t) {
    auto c = weak.lock();
    if (!c) return;
    if ((*c)->onClear) (*c)->onClear();
    (*c)->hide();
  };
  keys_.push_back(close);
  keys_.push_back(clear);

  const TimePoint now = platform_.clock().now();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    std::string rowTitle = std::to_string(i + 1) + ".  " + entry.preview + "    \xC2\xB7 " + age(entry.date, now);
    auto row = KeyView::create(platform_, rowTitle, Rect{{8, h - 66 - kRowPitch * static_cast<double>(i)}, {404, 30}},
                               TextAlignment::kLeft);
    row->view->setIdentifier(view_id::kChooserRow);
    if (i == 0) row->setTint(Color::systemBlue(0.3));
    // The entry is captured by value, so the row still pastes what it shows after the history has
    // dropped or reordered its entries.
    row->onPress = [weak, entry](int64_t) {
      auto c = weak.lock();
      if (!c) return;
      (*c)->hide();
      if ((*c)->onPick) (*c)->onPick(entry);
    };
    keys_.push_back(std::move(row));
  }
  // bg_ receives only the views; keys_ holds the KeyView objects behind them until the next
  // show().
  for (const auto& key : keys_) bg_->addSubview(key->view);

  place(h);
  panel_->orderFrontRegardless();
}

void ClipChooser::place(double h) {
  Screens& screens = platform_.screens();
  Point m = screens.mouseLocation();
  // Screen coordinates with y up: centred on the pointer, the panel's top edge 16 below it. With
  // the pointer at y 500 and a height of 108 the origin is 376 and the top 484.
  Point origin{m.x - kWidth / 2, m.y - h - 16};
  if (auto screen = screenUnderPointer(screens, m)) {
    const Rect& v = screen->visibleFrame;
    // Too little room below the pointer: the panel goes above it instead. The clamp afterwards
    // handles the remaining edges.
    if (origin.y < v.minY() + 8) origin.y = m.y + 16;
    origin = clampIntoVisibleFrame(origin, Size{kWidth, h}, v);
  }
  panel_->setFrameOrigin(origin);
}

bool ClipChooser::contains(Point p) const {
  std::vector<Screen> screens = platform_.screens().screens();
  if (screens.empty()) return false;
  const double primaryHeight = screens.front().frame.size.height;
  // Event coordinates run down from the top of the primary screen, the first in the list, while
  // panel frames run up from its bottom. On a screen 900 high, event y 100 becomes 800.
  return panel_->frame().contains(Point{p.x, primaryHeight - p.y});
}

}  // namespace mv
