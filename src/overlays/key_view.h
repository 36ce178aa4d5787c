#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace mv {

// The one clickable button of the floating panels: a rounded, tinted rectangle with a one-line
// caption. Reports each press with its click count, and can auto-repeat while held (first repeat
// 0.4 s after the press, then every 0.06 s). It knows nothing of what a press means.
//
// It receives its platform view's presses as that view's mouse target; the caption has no
// target, so a click on it is the button's. The first click on an inactive panel counts.
class KeyView : public MouseTarget, public std::enable_shared_from_this<KeyView> {
 public:
  static std::shared_ptr<KeyView> create(Platform& platform, const std::string& title, Rect frame,
                                         TextAlignment align);
  KeyView(const KeyView&) = delete;
  KeyView& operator=(const KeyView&) = delete;

  // The resting background. Assigning paints it at once, also in the middle of a press.
  Color tint() const { return tint_; }
  void setTint(Color color);

  // A disabled key is drawn faded and does nothing when pressed.
  void setEnabled(bool on);
  void mouseDown(int64_t clickCount) override;
  void mouseUp() override;

  std::shared_ptr<View> view;
  std::shared_ptr<Label> label;
  std::function<void(int64_t clickCount)> onPress;
  bool repeats = false;

  static constexpr double kRepeatDelay = 0.4;
  static constexpr double kRepeatInterval = 0.06;

 private:
  KeyView(Platform& platform, const std::string& title, Rect frame, TextAlignment align);
  Platform& platform_;
  TimerRef timer_;
  Color tint_ = Color::white(0.1);
  bool enabled_ = true;
};

}  // namespace mv
