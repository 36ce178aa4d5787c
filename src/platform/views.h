#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/color.h"
#include "platform/geometry.h"

namespace mv {

enum class FontWeight : uint8_t { kRegular, kMedium, kSemibold };
enum class TextAlignment : uint8_t { kLeft, kCenter, kRight };
enum class LineBreakMode : uint8_t { kTruncatingHead, kTruncatingTail };

// What a view does with presses that land on it. The platform delivers a press and its release
// to the nearest view (the hit view or an ancestor) that has a target, and the release to the
// view that got the press, wherever the pointer is by then. The first click on a panel that is
// not key already counts.
class MouseTarget {
 public:
  virtual ~MouseTarget() = default;
  virtual void mouseDown(int64_t clickCount) = 0;
  virtual void mouseUp() = 0;
};

// A rectangle in its superview, with optional backing layer. Frames are in the superview's
// coordinates, origin bottom-left, y up.
class View {
 public:
  virtual ~View() = default;
  // A name for tools that inspect the view tree (never shown).
  virtual void setIdentifier(std::string identifier) = 0;
  virtual std::string identifier() const = 0;
  virtual Rect frame() const = 0;
  virtual void setFrame(Rect frame) = 0;
  virtual void addSubview(std::shared_ptr<View> view) = 0;
  virtual void removeFromSuperview() = 0;
  virtual std::vector<std::shared_ptr<View>> subviews() const = 0;
  virtual void setAlphaValue(double alpha) = 0;
  virtual double alphaValue() const = 0;
  virtual void setWantsLayer(bool on) = 0;
  virtual bool hasLayer() const = 0;
  // Layer properties; without a layer they change nothing.
  virtual void setLayerBackgroundColor(Color color) = 0;
  virtual Color layerBackgroundColor() const = 0;
  virtual void setLayerCornerRadius(double radius) = 0;
  virtual void setLayerMasksToBounds(bool on) = 0;
  virtual void setMouseTarget(std::weak_ptr<MouseTarget> target) = 0;
  // Whether presses on the view do anything, for assistive technology, which tells a disabled
  // control apart. Drawing and the delivery of presses stay as they are: the mouse target
  // decides what a press does. Views start enabled; a platform without assistive technology
  // ignores this.
  virtual void setEnabled(bool) {}
};

// A one-line, non-editable text label.
class Label : public virtual View {
 public:
  virtual void setStringValue(std::string text) = 0;
  virtual std::string stringValue() const = 0;
  virtual void setFont(double pointSize, FontWeight weight) = 0;
  virtual void setTextColor(Color color) = 0;
  virtual void setAlignment(TextAlignment alignment) = 0;
  virtual void setLineBreakMode(LineBreakMode mode) = 0;
  virtual void setMaximumNumberOfLines(int lines) = 0;
};

// A translucent, blurred background behind a panel's content.
class VisualEffectView : public virtual View {
 public:
  enum : int { kMaterialHUDWindow = 13 };
  enum : int { kBlendingBehindWindow = 0 };
  enum : int { kStateActive = 1 };
  virtual void setMaterial(int material) = 0;
  virtual void setBlendingMode(int mode) = 0;
  virtual void setState(int state) = 0;
};

namespace window_level {
inline constexpr int kStatus = 25;
inline constexpr int kPopUpMenu = 101;
}  // namespace window_level

namespace collection_behavior {
inline constexpr uint64_t kCanJoinAllSpaces = 0x1;
inline constexpr uint64_t kStationary = 0x10;
inline constexpr uint64_t kFullScreenAuxiliary = 0x100;
}  // namespace collection_behavior

// How a panel is made. A non-activating panel never activates the program; one that may not
// become key or main never takes keyboard focus from the application the user works in.
struct PanelStyle {
  static constexpr uint64_t kNonactivatingPanel = 128;
  static constexpr int kBackingBuffered = 2;
  uint64_t styleMask = kNonactivatingPanel;
  int backing = kBackingBuffered;
  bool defer = false;
  bool canBecomeKey = true;
  bool canBecomeMain = true;
};

// A floating window. Frames are in screen coordinates (origin bottom-left of the primary
// screen, y up).
class Panel {
 public:
  virtual ~Panel() = default;
  virtual void setIdentifier(std::string identifier) = 0;
  virtual std::string identifier() const = 0;
  virtual void setLevel(int level) = 0;
  virtual void setOpaque(bool on) = 0;
  virtual void setBackgroundColor(Color color) = 0;
  virtual void setHasShadow(bool on) = 0;
  virtual void setIgnoresMouseEvents(bool on) = 0;
  virtual void setHidesOnDeactivate(bool on) = 0;
  virtual void setMovableByWindowBackground(bool on) = 0;
  virtual void setBecomesKeyOnlyIfNeeded(bool on) = 0;
  virtual void setCollectionBehavior(uint64_t behavior) = 0;
  // "dark-vibrant" is the only appearance the program asks for.
  virtual void setAppearance(std::string name) = 0;
  virtual void setContentView(std::shared_ptr<View> view) = 0;
  virtual std::shared_ptr<View> contentView() const = 0;
  virtual Rect frame() const = 0;
  virtual void setFrameOrigin(Point origin) = 0;
  virtual void setContentSize(Size size) = 0;
  // Shows the panel above others without activating the program.
  virtual void orderFrontRegardless() = 0;
  virtual void orderOut() = 0;
  virtual bool isVisible() const = 0;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  virtual std::shared_ptr<Panel> makePanel(Rect contentRect, const PanelStyle& style) = 0;
  virtual std::shared_ptr<View> makeView(Rect frame) = 0;
  virtual std::shared_ptr<Label> makeLabel(std::string text) = 0;
  virtual std::shared_ptr<VisualEffectView> makeVisualEffectView(Rect frame) = 0;
};

}  // namespace mv
