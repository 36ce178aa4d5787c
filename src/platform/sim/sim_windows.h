#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/views.h"

namespace mv::sim {

class Trace;
class SimPanel;

// Colour as the trace prints it: "red", "white/0.1".
std::string colorName(Color color);

// A view of the simulated window system: it keeps every property so that the whole tree can be
// inspected, and tells its window what changed so that visible changes reach the trace.
class SimView : public virtual View {
 public:
  explicit SimView(Rect frame) : frame_(frame) {}

  void setIdentifier(std::string identifier) override { identifier_ = std::move(identifier); }
  std::string identifier() const override { return identifier_; }
  Rect frame() const override { return frame_; }
  void setFrame(Rect frame) override { frame_ = frame; }
  void addSubview(std::shared_ptr<View> view) override;
  void removeFromSuperview() override;
  std::vector<std::shared_ptr<View>> subviews() const override { return subviews_; }
  void setAlphaValue(double alpha) override;
  double alphaValue() const override { return alpha_; }
  void setWantsLayer(bool on) override { hasLayer_ = on; }
  bool hasLayer() const override { return hasLayer_; }
  void setLayerBackgroundColor(Color color) override;
  Color layerBackgroundColor() const override { return background_; }
  void setLayerCornerRadius(double radius) override { cornerRadius_ = radius; }
  void setLayerMasksToBounds(bool on) override { masksToBounds_ = on; }
  void setMouseTarget(std::weak_ptr<MouseTarget> target) override { target_ = std::move(target); }

  double cornerRadius() const { return cornerRadius_; }
  std::shared_ptr<MouseTarget> mouseTarget() const { return target_.lock(); }
  std::weak_ptr<MouseTarget> weakTarget() const { return target_; }
  SimView* superview() const { return superview_; }
  // The window whose content this view is part of, if any.
  SimPanel* window() const;
  void setWindow(SimPanel* window) { window_ = window; }
  // The text of the first label among the subviews: a key's title.
  std::string title() const;
  // Held by a scenario press, until its release.
  bool held = false;

 private:
  std::string identifier_;
  Rect frame_;
  std::vector<std::shared_ptr<View>> subviews_;
  SimView* superview_ = nullptr;
  SimPanel* window_ = nullptr;
  double alpha_ = 1;
  bool hasLayer_ = false;
  Color background_ = Color::clear();
  Color restingBackground_ = Color::clear();
  double cornerRadius_ = 0;
  bool masksToBounds_ = false;
  std::weak_ptr<MouseTarget> target_;
};

class SimLabel final : public SimView, public Label {
 public:
  explicit SimLabel(std::string text) : SimView(Rect{}), text_(std::move(text)) {}
  void setStringValue(std::string text) override;
  std::string stringValue() const override { return text_; }
  void setFont(double pointSize, FontWeight weight) override {
    fontSize = pointSize;
    fontWeight = weight;
  }
  void setTextColor(Color color) override { textColor = color; }
  void setAlignment(TextAlignment a) override { alignment = a; }
  void setLineBreakMode(LineBreakMode mode) override { lineBreakMode = mode; }
  void setMaximumNumberOfLines(int lines) override { maximumLines = lines; }

  double fontSize = 13;
  FontWeight fontWeight = FontWeight::kRegular;
  Color textColor = Color::white();
  TextAlignment alignment = TextAlignment::kLeft;
  LineBreakMode lineBreakMode = LineBreakMode::kTruncatingTail;
  int maximumLines = 1;

 private:
  std::string text_;
};

class SimVisualEffectView final : public SimView, public VisualEffectView {
 public:
  explicit SimVisualEffectView(Rect frame) : SimView(frame) {}
  void setMaterial(int m) override { material = m; }
  void setBlendingMode(int m) override { blendingMode = m; }
  void setState(int s) override { state = s; }
  int material = 0, blendingMode = 0, state = 0;
};

class SimPanel final : public Panel {
 public:
  SimPanel(Trace& trace, Rect contentRect, const PanelStyle& style) : style(style), trace_(trace), frame_(contentRect) {}
  ~SimPanel() override;

  void setIdentifier(std::string identifier) override { identifier_ = std::move(identifier); }
  std::string identifier() const override { return identifier_; }
  void setLevel(int l) override { level = l; }
  void setOpaque(bool on) override { opaque = on; }
  void setBackgroundColor(Color c) override { backgroundColor = c; }
  void setHasShadow(bool on) override { hasShadow = on; }
  void setIgnoresMouseEvents(bool on) override { ignoresMouseEvents = on; }
  void setHidesOnDeactivate(bool on) override { hidesOnDeactivate = on; }
  void setMovableByWindowBackground(bool on) override { movableByWindowBackground = on; }
  void setBecomesKeyOnlyIfNeeded(bool on) override { becomesKeyOnlyIfNeeded = on; }
  void setCollectionBehavior(uint64_t b) override { collectionBehavior = b; }
  void setAppearance(std::string name) override { appearance = std::move(name); }
  void setContentView(std::shared_ptr<View> view) override;
  std::shared_ptr<View> contentView() const override { return content_; }
  Rect frame() const override { return frame_; }
  void setFrameOrigin(Point origin) override { frame_.origin = origin; }
  void setContentSize(Size size) override { frame_.size = size; }
  void orderFrontRegardless() override;
  void orderOut() override;
  bool isVisible() const override { return visible_; }

  // Prints the changes of the HUD's text and dot that were made since the last flush. They are
  // held back until the work that made them is done, as a screen would show them, and dropped
  // when the same work shows or hides the panel, whose own line says what is then visible.
  void flush();

  // Called by the views of this window when something visible changed.
  void labelChanged(const SimLabel& label);
  void alphaChanged(const SimView& view);
  void backgroundChanged(const SimView& view, Color previousResting);

  const PanelStyle style;
  int level = 0;
  bool opaque = true, hasShadow = false, ignoresMouseEvents = false, hidesOnDeactivate = false;
  bool movableByWindowBackground = false, becomesKeyOnlyIfNeeded = false;
  uint64_t collectionBehavior = 0;
  Color backgroundColor = Color::white();
  std::string appearance;

 private:
  void printShown();
  Trace& trace_;
  std::string identifier_;
  Rect frame_;
  std::shared_ptr<View> content_;
  bool visible_ = false;
  std::vector<std::string> pending_;
};

class SimWindows final : public WindowSystem {
 public:
  explicit SimWindows(Trace& trace) : trace_(trace) {}
  std::shared_ptr<Panel> makePanel(Rect contentRect, const PanelStyle& style) override;
  std::shared_ptr<View> makeView(Rect frame) override { return std::make_shared<SimView>(frame); }
  std::shared_ptr<Label> makeLabel(std::string text) override { return std::make_shared<SimLabel>(std::move(text)); }
  std::shared_ptr<VisualEffectView> makeVisualEffectView(Rect frame) override {
    return std::make_shared<SimVisualEffectView>(frame);
  }

  // Every panel ever made that still exists, in creation order.
  std::vector<std::shared_ptr<SimPanel>> panels() const;
  // The keys (views with a mouse target) of visible panels whose title matches; a pattern
  // ending in '*' matches by prefix.
  std::vector<SimView*> visibleKeys(const std::string& pattern) const;
  // The views of any panel whose mouse target is `target`.
  std::vector<SimView*> keysWithTarget(const MouseTarget* target) const;
  // At the end of each piece of work: prints what it changed on visible panels.
  void flush();

 private:
  Trace& trace_;
  std::vector<std::weak_ptr<SimPanel>> panels_;
};

}  // namespace mv::sim
