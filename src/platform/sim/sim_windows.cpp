/*
 * Keeps trees of views inside simulated panels and turns what would be seen on screen into trace
 * lines. A setter on a view finds its panel by walking up to the root, and the panel decides
 * whether the change is worth a line. Changes to the HUD's text and level wait in a pending list
 * until flush, while show, hide and tint lines are printed at once. SimWindows holds its panels
 * weakly, so the references held elsewhere decide how long they live.
 */
#include "platform/sim/sim_windows.h"

#include <algorithm>
#include <functional>

#include "overlays/view_identifiers.h"
#include "platform/sim/trace.h"

namespace mv::sim {

namespace {

constexpr Color kPressedLook = Color::white(0.3);

// Visits a parent before its children, and siblings in the order they were added. An empty root is
// allowed, so panels without content need no check by the callers.
void forEachView(const std::shared_ptr<View>& root, const std::function<void(SimView&)>& fn) {
  if (!root) return;
  if (auto* v = dynamic_cast<SimView*>(root.get())) fn(*v);
  for (const auto& child : root->subviews()) forEachView(child, fn);
}

// With duplicate identifiers the first view in visiting order wins; the walk goes on but found is
// no longer changed.
SimView* findById(const std::shared_ptr<View>& root, const std::string& id) {
  SimView* found = nullptr;
  forEachView(root, [&](SimView& v) {
    if (!found && v.identifier() == id) found = &v;
  });
  return found;
}

std::string at(Point p) { return " at " + Trace::number(p.x) + "," + Trace::number(p.y); }

bool matches(const std::string& pattern, const std::string& title) {
  // Compares only the part before the star: "sp*" tests the first two characters, so "space"
  // matches and "s" does not. A lone "*" matches any title, even an empty one.
  if (!pattern.empty() && pattern.back() == '*') return title.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return title == pattern;
}

}  // namespace

std::string colorName(Color color) {
  // Indexed by the enum's value, so the order must follow Color::Name, and a new name needs an
  // entry here.
  static const char* const kNames[] = {"white", "black", "clear", "red", "orange", "gray", "blue", "green", "yellow"};
  std::string name = kNames[static_cast<int>(color.name)];
  // Returns before the alpha is added, so clear prints without a suffix, whatever its alpha.
  if (color.name == Color::Name::kClear) return name;
  if (color.alpha != 1) name += "/" + Trace::number(color.alpha);
  return name;
}

void SimView::addSubview(std::shared_ptr<View> view) {
  auto* child = dynamic_cast<SimView*>(view.get());
  if (!child || child == this) return;
  // A view has at most one parent. The view parameter keeps the child alive while its old parent
  // drops its reference.
  if (child->superview_) child->removeFromSuperview();
  child->superview_ = this;
  subviews_.push_back(std::move(view));
}

void SimView::removeFromSuperview() {
  SimView* parent = superview_;
  if (!parent) return;
  // Cleared before the erase, because the parent may hold the last reference and the erase may
  // then destroy this view.
  superview_ = nullptr;
  auto& siblings = parent->subviews_;
  siblings.erase(std::remove_if(siblings.begin(), siblings.end(), [this](const auto& v) { return v.get() == this; }),
                 siblings.end());
}

SimPanel* SimView::window() const {
  // Only the root of a panel's tree has window_ set, so adding or removing a subtree needs no
  // update below it. A detached tree gives null, and its changes are not reported.
  const SimView* v = this;
  while (v->superview_) v = v->superview_;
  return v->window_;
}

std::string SimView::title() const {
  for (const auto& child : subviews_) {
    if (auto* label = dynamic_cast<const SimLabel*>(child.get())) return label->stringValue();
  }
  return {};
}

void SimView::setAlphaValue(double alpha) {
  alpha_ = alpha;
  if (SimPanel* w = window()) w->alphaChanged(*this);
}

void SimView::setLayerBackgroundColor(Color color) {
  if (!hasLayer_) return;
  background_ = color;
  // The pressed look of a held key is not a new resting colour.
  if (held && color == kPressedLook) return;
  // Reports the resting colour from before the change, which lets the panel ignore a release that
  // restores it. If a clear key is held and turns white/0.3, only background_ changes; setting
  // clear again then finds clear as the previous colour and prints no tint.
  Color previous = restingBackground_;
  restingBackground_ = color;
  if (SimPanel* w = window()) w->backgroundChanged(*this, previous);
}

void SimLabel::setStringValue(std::string text) {
  if (text == text_) {
    text_ = std::move(text);
    return;
  }
  text_ = std::move(text);
  if (SimPanel* w = window()) w->labelChanged(*this);
}

SimPanel::~SimPanel() {
  // The content may be shared and outlive the panel, so its pointer back must not be left behind.
  if (auto* v = dynamic_cast<SimView*>(content_.get())) v->setWindow(nullptr);
}

void SimPanel::setContentView(std::shared_ptr<View> view) {
  // The old content is detached first, so that setting the same view again still ends with its
  // window set.
  if (auto* old = dynamic_cast<SimView*>(content_.get())) old->setWindow(nullptr);
  content_ = std::move(view);
  if (auto* v = dynamic_cast<SimView*>(content_.get())) v->setWindow(this);
}

void SimPanel::flush() {
  for (const auto& line : pending_) trace_.line(line);
  pending_.clear();
}

void SimPanel::orderFrontRegardless() {
  // Dropped before printing, since the show line already carries the current text and colour.
  // Showing a panel that is already visible prints that line again.
  pending_.clear();
  visible_ = true;
  printShown();
}

void SimPanel::orderOut() {
  if (!visible_) return;
  pending_.clear();
  visible_ = false;
  if (identifier_ == view_id::kHUD || identifier_ == view_id::kPalette || identifier_ == view_id::kChooser) {
    trace_.line(identifier_ + " hide");
  } else {
    trace_.line("panel " + Trace::quote(identifier_) + " hide");
  }
}

void SimPanel::printShown() {
  if (identifier_ == view_id::kHUD) {
    SimView* label = findById(content_, view_id::kHUDLabel);
    SimView* dot = findById(content_, view_id::kHUDDot);
    std::string text = label ? dynamic_cast<SimLabel*>(label)->stringValue() : "";
    trace_.line("hud show " + Trace::quote(text) + " " + (dot ? colorName(dot->layerBackgroundColor()) : "clear") +
                at(frame_.origin));
  } else if (identifier_ == view_id::kPalette) {
    trace_.line("palette show" + at(frame_.origin));
  } else if (identifier_ == view_id::kChooser) {
    std::vector<std::string> rows;
    forEachView(content_, [&](SimView& v) {
      // Rows are collected first because the header line gives their number before the rows are
      // listed.
      if (v.identifier() == view_id::kChooserRow) rows.push_back(v.title());
    });
    trace_.line("chooser show " + std::to_string(rows.size()) + at(frame_.origin));
    for (const auto& row : rows) trace_.line("chooser row " + Trace::quote(row));
  } else {
    trace_.line("panel " + Trace::quote(identifier_) + " show" + at(frame_.origin));
  }
}

void SimPanel::labelChanged(const SimLabel& label) {
  if (visible_ && identifier_ == view_id::kHUD && label.identifier() == view_id::kHUDLabel) {
    pending_.push_back("hud text " + Trace::quote(label.stringValue()));
  }
}

void SimPanel::alphaChanged(const SimView& view) {
  if (visible_ && identifier_ == view_id::kHUD && view.identifier() == view_id::kHUDDot) {
    pending_.push_back("hud level " + Trace::number(view.alphaValue()));
  }
}

void SimPanel::backgroundChanged(const SimView& view, Color previousResting) {
  // Only views with a living mouse target count as keys here; once the target is destroyed, the
  // weak reference yields null and colour changes go unprinted.
  if (!visible_ || !view.mouseTarget() || view.layerBackgroundColor() == previousResting) return;
  trace_.line("tint " + Trace::quote(view.title()) + " " + colorName(view.layerBackgroundColor()));
}

std::shared_ptr<Panel> SimWindows::makePanel(Rect contentRect, const PanelStyle& style) {
  auto panel = std::make_shared<SimPanel>(trace_, contentRect, style);
  panels_.push_back(panel);
  return panel;
}

std::vector<std::shared_ptr<SimPanel>> SimWindows::panels() const {
  std::vector<std::shared_ptr<SimPanel>> out;
  for (const auto& weak : panels_) {
    // Locking skips panels that have been destroyed and keeps the others alive while the caller
    // uses the list.
    if (auto p = weak.lock()) out.push_back(std::move(p));
  }
  return out;
}

// The result holds plain pointers into the panels' trees, so use them before anything can remove
// those views.
std::vector<SimView*> SimWindows::visibleKeys(const std::string& pattern) const {
  std::vector<SimView*> keys;
  for (const auto& panel : panels()) {
    if (!panel->isVisible()) continue;
    forEachView(panel->contentView(), [&](SimView& v) {
      if (v.mouseTarget() && matches(pattern, v.title())) keys.push_back(&v);
    });
  }
  return keys;
}

void SimWindows::flush() {
  for (const auto& panel : panels()) panel->flush();
}

// Hidden panels are searched too, unlike in visibleKeys. A null target matches the views that have
// no living target.
std::vector<SimView*> SimWindows::keysWithTarget(const MouseTarget* target) const {
  std::vector<SimView*> keys;
  for (const auto& panel : panels()) {
    forEachView(panel->contentView(), [&](SimView& v) {
      if (v.mouseTarget().get() == target) keys.push_back(&v);
    });
  }
  return keys;
}

}  // namespace mv::sim
