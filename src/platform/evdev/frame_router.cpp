/*
 * Sorts input frames into those that go on at once and those that wait for the filter's verdict.
 * onFrame passes or queues them as they are read, and drain later shows the queued ones to the
 * filter. A middle press the filter swallows is held with the pointer frames behind it, until
 * release sends them on in order with or without the press. All output goes through pass, which
 * remembers swallowed presses so that their releases are dropped too.
 */
#include "platform/evdev/frame_router.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <utility>

namespace mv::evdev {

namespace {

// The seam's button for a kernel button the filter looks at: left, middle, and the side buttons
// (BTN_SIDE is back, BTN_EXTRA forward, the others after them). The right button is nothing
// the filter looks at.
std::optional<Button> filterButton(uint16_t code) {
  if (code == BTN_LEFT) return Button::kLeft;
  if (code == BTN_MIDDLE) return Button::kMiddle;
  if (code >= BTN_SIDE && code < BTN_JOYSTICK) {
    return static_cast<Button>(static_cast<int>(Button::kBack) + (code - BTN_SIDE));
  }
  return std::nullopt;
}

// Value 2 is the kernel's autorepeat, which is no change.
bool isButtonChange(const InputEvent& e) { return e.type == EV_KEY && (e.value == 0 || e.value == 1); }

bool has(const Frame& frame, uint16_t code) {
  return std::any_of(frame.events.begin(), frame.events.end(),
                     [code](const InputEvent& e) { return isButtonChange(e) && e.code == code; });
}

Point motion(const Frame& frame) {
  Point moved;
  for (const InputEvent& e : frame.events) {
    if (e.type != EV_REL) continue;
    if (e.code == REL_X) moved.x += e.value;
    if (e.code == REL_Y) moved.y += e.value;
  }
  return moved;
}

bool moves(const Frame& frame) {
  // Only the sum counts: a frame with +2 and -2 on one axis has not moved.
  const Point moved = motion(frame);
  return moved.x != 0 || moved.y != 0;
}

}  // namespace

bool FrameRouter::needsVerdict(const Frame& frame, SourceKind kind) const {
  if (kind == SourceKind::kKeyboard) {
    // Releases need no verdict, as pass drops those whose press was swallowed.
    return std::any_of(frame.events.begin(), frame.events.end(),
                       [this](const InputEvent& e) { return e.type == EV_KEY && e.value == 1 && interest_.count(e.code); });
  }
  // While a middle press is the filter's, a left press is the chord.
  return has(frame, BTN_MIDDLE) || (swallowedDown_.count(BTN_MIDDLE) && has(frame, BTN_LEFT));
}

bool FrameRouter::hasNews(const Frame& frame, SourceKind kind) const {
  if (kind == SourceKind::kKeyboard) return false;
  const bool buttons = std::any_of(frame.events.begin(), frame.events.end(),
                                   [](const InputEvent& e) { return isButtonChange(e) && filterButton(e.code).has_value(); });
  return buttons || (middleDown_ && moves(frame));
}

void FrameRouter::onFrame(Frame frame, SourceKind kind) {
  if (!filtering_) {
    // The filter hears nothing now, so a middle press made meanwhile must not yield drags once
    // filtering starts.
    if (kind == SourceKind::kPointer && has(frame, BTN_MIDDLE)) middleDown_ = false;
    pass(frame, {});
    return;
  }
  const bool held = held_ && kind == SourceKind::kPointer;
  // Once one frame waits, later ones from any device wait as well, or they would overtake it.
  const bool decides = deciding_ > 0 || held || needsVerdict(frame, kind);
  if (!decides) {
    // Passed without delay; the queued copy only informs the filter.
    pass(frame, {});
    if (!hasNews(frame, kind)) return;
  } else {
    ++deciding_;
  }
  // A queue that already has entries has had its wake.
  const bool wake = pending_.empty();
  pending_.push_back(Pending{std::move(frame), kind, decides});
  if (wake) sink_.wakeMain();
}

void FrameRouter::drain() {
  // The filter may call back into drain; the outer loop then carries on with the queue.
  if (draining_) return;
  draining_ = true;
  while (!pending_.empty()) {
    Pending item = std::move(pending_.front());
    pending_.pop_front();
    if (item.decides) --deciding_;
    if (!filtering_) {
      // Frames that do not decide were passed on arrival, and a second pass would double them.
      if (item.decides) pass(item.frame, {});
    } else if (item.decides) {
      decide(item);
    } else {
      tell(item.frame, item.kind, false);
    }
  }
  draining_ = false;
}

// Returns the codes whose presses pass must drop. A swallowed middle press is not among them: it
// becomes held_ instead.
std::vector<uint16_t> FrameRouter::tell(const Frame& frame, SourceKind kind, bool decides) {
  std::vector<uint16_t> swallowed;
  if (kind == SourceKind::kKeyboard) {
    for (const InputEvent& e : frame.events) {
      if (e.type != EV_KEY || e.value != 1 || !interest_.count(e.code)) continue;
      const bool asks = decides && !currentGone_;
      FilterEvent event{FilterEvent::kKeyDown, Button::kLeft, e.code, filter_.pointer(), asks};
      // The filter may have let the press through meanwhile.
      if (filter_.swallows(event) && asks && !currentGone_) swallowed.push_back(e.code);
    }
    return swallowed;
  }
  if (decides && held_) {
    // Added before the drag is reported: a press held at (100, 50) followed by motions (3, 0) and
    // (2, -1) puts the drag at (105, 49).
    held_->moved.x += motion(frame).x;
    held_->moved.y += motion(frame).y;
  }
  // Keeps the motion in the very frame that releases the button counted as a drag.
  const bool wasDown = middleDown_;
  for (const InputEvent& e : frame.events) {
    if (!isButtonChange(e)) continue;
    const std::optional<Button> seen = filterButton(e.code);
    if (!seen) continue;
    const Button button = *seen;
    const bool press = e.value == 1;
    if (button == Button::kMiddle) middleDown_ = press;
    // Another device's middle press while one is held: the held one goes on first.
    if (button == Button::kMiddle && press && held_ && decides) release(false);
    FilterEvent event{press ? FilterEvent::kButtonDown : FilterEvent::kButtonUp, button, 0, filter_.pointer(),
                      decides && !currentGone_};
    const bool swallow = filter_.swallows(event);
    // The filter may have settled this frame during the call. A verdict on a release has no
    // effect, since pass lets releases follow their press.
    if (!event.asks || !swallow || currentGone_) continue;
    if (button == Button::kMiddle && press) {
      held_ = Held{frame, event.location, {}, {}};
      currentGone_ = true;
    } else if (press) {
      swallowed.push_back(e.code);
    }
  }
  if ((wasDown || middleDown_) && moves(frame)) {
    Point at = filter_.pointer();
    if (held_) at = Point{held_->origin.x + held_->moved.x, held_->origin.y + held_->moved.y};
    // Motion goes on unless held.
    filter_.swallows(FilterEvent{FilterEvent::kDrag, Button::kMiddle, 0, at, false, held_.has_value()});
  }
  return swallowed;
}

void FrameRouter::decide(Pending& item) {
  // Lets letPressThrough find this frame when the filter calls it from inside tell.
  current_ = &item.frame;
  currentGone_ = false;
  std::vector<uint16_t> swallowed = tell(item.frame, item.kind, true);
  current_ = nullptr;
  if (currentGone_) return;
  // Keyboard frames do not wait behind a held press.
  if (held_ && item.kind == SourceKind::kPointer) {
    held_->behind.push_back(Queued{std::move(item.frame), std::move(swallowed)});
  } else {
    pass(item.frame, swallowed);
  }
}

void FrameRouter::pass(const Frame& frame, const std::vector<uint16_t>& swallowed) {
  Frame out{frame.source, {}};
  out.events.reserve(frame.events.size());
  for (const InputEvent& e : frame.events) {
    if (e.type == EV_KEY) {
      if (e.value == 1 && std::find(swallowed.begin(), swallowed.end(), e.code) != swallowed.end()) {
        swallowedDown_.insert(e.code);
        continue;
      }
      if (e.value != 1 && swallowedDown_.count(e.code)) {
        // Autorepeats are dropped too, but only the release ends the entry.
        if (e.value == 0) swallowedDown_.erase(e.code);
        continue;
      }
    }
    out.events.push_back(e);
  }
  // Only key events are dropped, so motion in the same frame as a swallowed press still goes out.
  if (!out.events.empty()) sink_.emit(out);
}

void FrameRouter::release(bool keep) {
  // The callers make sure that held_ is set.
  Held held = std::move(*held_);
  held_.reset();
  // When kept, the press is marked as swallowed before the frames behind it pass, so a release
  // among them is dropped as well.
  pass(held.press, keep ? std::vector<uint16_t>{BTN_MIDDLE} : std::vector<uint16_t>{});
  for (const Queued& queued : held.behind) pass(queued.frame, queued.swallowed);
}

bool FrameRouter::letPressThrough() {
  if (!held_) return false;
  release(false);
  // Asked while the filter looks at a frame behind the press: it goes with the rest.
  if (current_ && !currentGone_) {
    pass(*current_, {});
    currentGone_ = true;
  }
  return true;
}

void FrameRouter::keepPress() {
  if (held_) release(true);
}

void FrameRouter::setFiltering(bool on) {
  if (filtering_ == on) return;
  if (!on) {
    if (held_) release(false);  // nothing of the user's is lost
    // Follows the held press, which was read earlier, so the order of reading is kept.
    for (const Pending& item : pending_) {
      if (item.decides) pass(item.frame, {});
    }
    pending_.clear();
    deciding_ = 0;
  }
  filtering_ = on;
}

}  // namespace mv::evdev
