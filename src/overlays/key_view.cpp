/*
 * Draws one button and turns the mouse events of its platform view into onPress calls. mouseDown()
 * paints the pressed look, calls onPress and, for a repeating key, starts a one-shot delay timer,
 * which puts a repeating timer in its own place. Both live in timer_, so mouseUp() can cancel
 * whichever is current before it paints the resting tint back.
 */
#include "overlays/key_view.h"

#include "overlays/view_identifiers.h"

namespace mv {

namespace {
constexpr Color kPressedLook = Color::white(0.3);
constexpr double kLabelHeight = 16;
constexpr double kDisabledAlpha = 0.35;
}  // namespace

std::shared_ptr<KeyView> KeyView::create(Platform& platform, const std::string& title, Rect frame,
                                         TextAlignment align) {
  std::shared_ptr<KeyView> key(new KeyView(platform, title, frame, align));
  // Done here because the constructor cannot do it: the shared_ptr to hand over exists only after
  // construction.
  key->view->setMouseTarget(key);
  return key;
}

KeyView::KeyView(Platform& platform, const std::string& title, Rect frame, TextAlignment align)
    : platform_(platform) {
  WindowSystem& ws = platform.windows();
  view = ws.makeView(frame);
  view->setIdentifier(view_id::kKey);
  view->setWantsLayer(true);
  view->setLayerCornerRadius(7);
  view->setLayerBackgroundColor(tint_);

  const bool centred = align == TextAlignment::kCenter;
  label = ws.makeLabel("");
  label->setStringValue(title);
  label->setFont(12, centred ? FontWeight::kSemibold : FontWeight::kRegular);
  label->setTextColor(Color::white());
  label->setAlignment(align);
  label->setLineBreakMode(LineBreakMode::kTruncatingTail);
  const double inset = centred ? 2 : 10;
  // Centres the caption's box vertically: in a 34-high key it starts at (34 - 16) * 0.5 = 9.
  label->setFrame(Rect{{inset, (frame.size.height - kLabelHeight) * 0.5}, {frame.size.width - 2 * inset, kLabelHeight}});
  view->addSubview(label);
}

void KeyView::setTint(Color color) {
  tint_ = color;
  if (view->hasLayer()) view->setLayerBackgroundColor(color);
}

void KeyView::setEnabled(bool on) {
  // A refresh sets the same state again and again; only a change needs painting.
  if (on == enabled_) return;
  enabled_ = on;
  view->setAlphaValue(on ? 1 : kDisabledAlpha);
  view->setEnabled(on);
  if (!on) mouseUp();  // a key held down stops repeating
}

void KeyView::mouseDown(int64_t clickCount) {
  if (!enabled_) return;
  if (view->hasLayer()) view->setLayerBackgroundColor(kPressedLook);
  // After the pressed look, so a callback that assigns the tint replaces it at once.
  if (onPress) onPress(clickCount);
  if (!repeats) return;
  std::weak_ptr<KeyView> weak = weak_from_this();
  MainQueue& queue = platform_.mainQueue();
  timer_ = queue.scheduleTimer(kRepeatDelay, false, [weak, &queue](Timer&) {
    auto self = weak.lock();
    if (!self) return;
    // Takes the place of the spent delay timer, so that mouseUp() stops the repeats as well.
    self->timer_ = queue.scheduleTimer(kRepeatInterval, true, [weak](Timer& repeating) {
      auto key = weak.lock();
      if (!key) {
        // With the key gone no mouseUp() can cancel this timer, so it ends itself.
        repeating.invalidate();
        return;
      }
      // Repeats count as single clicks, whatever count the press began with.
      if (key->onPress) key->onPress(1);
    });
  });
}

void KeyView::mouseUp() {
  if (timer_) timer_->invalidate();
  timer_.reset();
  if (view->hasLayer()) view->setLayerBackgroundColor(tint_);
}

}  // namespace mv
