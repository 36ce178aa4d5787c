/*
 * Turns key events into kernel key codes pressed and released through a callback, looking each
 * symbol up in a table built from one keyboard layout. An event with text is typed whole on its
 * key down; one with only a key becomes a stroke that stays down until its key up. Both paths send
 * through one counter of unread frames, which makes the poster wait before the compositor's buffer
 * can fill. Other events pass straight to the wrapped poster.
 */
#include "platform/wayland/layout_key_poster.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/poster_over.h"
#include "platform/linux/stderr_lines.h"
#include "text/unicode.h"

namespace mv::linux_platform {

namespace {

class LayoutKeyPoster final : public PosterOver {
 public:
  LayoutKeyPoster(std::function<void(uint32_t, bool)> key, std::function<void()> read,
                  std::unique_ptr<LayoutKeys> layout, LayoutName name,
                  EventPoster& other, std::function<const ApplicationKeys*()> focusedKeys,
                  std::function<bool()> textToPrimary)
      : PosterOver(other),
        key_(std::move(key)),
        read_(std::move(read)),
        layout_(std::move(layout)),
        name_(std::move(name)),
        focusedKeys_(std::move(focusedKeys)),
        textToPrimary_(std::move(textToPrimary)) {}


  void post(PostPoint where, const Event& event) override {
    const bool down = event.kind == EventKind::kKeyDown;
    if (!down && event.kind != EventKind::kKeyUp) return other_.post(where, event);
    // Text wins over the key. Its key up sends nothing, because typing has already released every
    // key it pressed.
    if (!event.text.empty()) {
      if (down) type(codePoints(event.text));
    } else if (event.key) {
      postStroke(*event.key, event.modifiers, down);
    }
    // Leaves the count at zero, so the next post starts with nothing unread.
    if (unread_ > 0) waitForRead();
  }

 private:
  void postStroke(Key key, Modifiers modifiers, bool down) {
    // The focused application's keys are asked for on a press only; a release passes null.
    const std::optional<LinuxKeyStroke> stroke =
        held_.follow(key, modifiers, down, down && focusedKeys_ ? focusedKeys_() : nullptr, textToPrimary_);
    if (!stroke) return;
    const auto press = layout_->find(stroke->key);
    // Checked before any modifier is sent, so a key the layout lacks presses nothing at all.
    if (!press) return;
    std::vector<uint32_t> codes;
    for (KeySymbol sym : stroke->modifiers) {
      if (auto modifier = layout_->find(sym)) codes.push_back(modifier->code);
    }
    codes.push_back(press->code);
    // Modifiers go down before the key and come up after it: Control, C down, then C, Control up.
    if (!down) std::reverse(codes.begin(), codes.end());
    for (uint32_t code : codes) send(code, down);
  }

  void send(uint32_t code, bool down) {
    // Waits before the frame that would exceed the limit: 40 frames in one post wait before the
    // 17th and the 33rd, and post waits for the last 8.
    if (unread_ == kUnreadKeyFrames) waitForRead();
    key_(code, down);
    ++unread_;
  }

  void waitForRead() {
    if (read_) read_();
    unread_ = 0;
  }

  void type(const std::u32string& text) {
    std::string missing;
    for (char32_t c : text) {
      const auto sym = keysymForCodePoint(c);
      const auto press = sym ? layout_->find(*sym) : std::nullopt;
      if (!press) {
        // A character without a keysym is skipped unreported.
        if (sym && reported_.insert(c).second) missing += (missing.empty() ? "\"" : " \"") + text::toUtf8(c) + "\"";
        continue;
      }
      // A character on a Shift level takes four frames: Shift down, key down, key up, Shift up.
      // The next character starts with these modifiers released.
      for (uint32_t modifier : press->modifiers) send(modifier, true);
      send(press->code, true);
      send(press->code, false);
      for (auto it = press->modifiers.rbegin(); it != press->modifiers.rend(); ++it) send(*it, false);
    }
    if (!missing.empty()) {
      say("typing: the keyboard layout \"" + name_.text() + "\" has no key for " + missing +
          ", and the compositor offers no virtual keyboard: left out of the text");
    }
  }

  std::function<void(uint32_t, bool)> key_;
  std::function<void()> read_;
  int unread_ = 0;  // frames sent since the compositor last read
  std::unique_ptr<LayoutKeys> layout_;
  LayoutName name_;
  std::function<const ApplicationKeys*()> focusedKeys_;
  std::function<bool()> textToPrimary_;
  HeldStrokes held_;
  std::set<char32_t> reported_;  // characters said to be left out
};

}  // namespace

std::unique_ptr<EventPoster> createLayoutKeyPoster(std::function<void(uint32_t, bool)> key,
                                                   std::function<void()> read,
                                                   std::unique_ptr<LayoutKeys> layout, LayoutName layoutName,
                                                   EventPoster& other,
                                                   std::function<const ApplicationKeys*()> focusedKeys,
                                                   std::function<bool()> textToPrimary) {
  return std::make_unique<LayoutKeyPoster>(std::move(key), std::move(read), std::move(layout), std::move(layoutName),
                                           other, std::move(focusedKeys), std::move(textToPrimary));
}

}  // namespace mv::linux_platform
