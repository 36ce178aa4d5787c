/*
 * Key events become requests to the compositor's virtual keyboard; other events, and key events
 * while that keyboard is not usable, go to the other poster. An event with text is typed through
 * type(), which may change the keymap on the way, and one with only a key goes through
 * postStroke(), which looks its code up in the same keymap_. sendKeymap() compares generations to
 * keep the compositor's keymap in step.
 */
#include "platform/wayland/wayland_event_poster.h"

#include <map>
#include <vector>

#include "platform/linux/poster_over.h"
#include "platform/wayland/typing_keymap.h"
#include "platform/wayland/virtual_keyboard.h"

namespace mv::linux_platform {

namespace {

class WaylandKeyPoster final : public PosterOver {
 public:
  WaylandKeyPoster(std::unique_ptr<VirtualKeyboard> keyboard, EventPoster& other,
                   std::function<const ApplicationKeys*()> focusedKeys, std::function<bool()> textToPrimary)
      : PosterOver(other),
        keyboard_(std::move(keyboard)),
        focusedKeys_(std::move(focusedKeys)),
        textToPrimary_(std::move(textToPrimary)) {
    // postStroke() sends no keymap of its own, so one goes out before anything is posted.
    sendKeymap();
  }


  void post(PostPoint where, const Event& event) override {
    const bool down = event.kind == EventKind::kKeyDown;
    if ((!down && event.kind != EventKind::kKeyUp) || !keyboard_->usable()) return other_.post(where, event);
    if (!event.text.empty()) {
      if (down) type(codePoints(event.text));
    } else if (event.key) {
      postStroke(*event.key, event.modifiers, down);
    }
    keyboard_->flush();
  }

 private:
  void postStroke(Key key, Modifiers modifiers, bool down) {
    // The focus is asked for on a press only; a release passes null and goes by what held_ kept.
    const std::optional<LinuxKeyStroke> stroke =
        held_.follow(key, modifiers, down, down && focusedKeys_ ? focusedKeys_() : nullptr, textToPrimary_);
    if (!stroke) return;
    const auto code = keymap_.codeFor(stroke->key);
    if (!code) return;
    uint32_t mask = 0;
    for (KeySymbol sym : stroke->modifiers) mask |= typingModifierMask(sym);
    if (down) {
      keyboard_->setModifiers(mask);
      keyboard_->key(*code, true);
    } else {
      // The reverse of the press: the key goes up while its modifiers still apply.
      keyboard_->key(*code, false);
      keyboard_->setModifiers(0);
    }
  }

  // Each part of the text that fits the keymap goes out after the keymap that types it; the
  // compositor hands keymap and keys on in that order, so no key is read with another's map.
  void type(const std::u32string& text) {
    std::vector<KeySymbol> syms;
    for (char32_t c : text) {
      if (auto sym = keysymForCodePoint(c)) syms.push_back(*sym);
    }
    std::span<const KeySymbol> rest(syms);
    while (!rest.empty()) {
      // If 30 of 50 keysyms fit, those 30 are typed and the loop comes round with 20. Zero must
      // end it, as rest would never shrink.
      const size_t fitting = keymap_.prepare(rest);
      if (fitting == 0) break;
      sendKeymap();
      for (KeySymbol sym : rest.first(fitting)) {
        const uint32_t code = *keymap_.codeFor(sym);
        keyboard_->key(code, true);
        keyboard_->key(code, false);
      }
      keyboard_->flush();
      rest = rest.subspan(fitting);
    }
  }

  void sendKeymap() {
    if (sentGeneration_ == keymap_.generation()) return;
    // Recorded only on success, so the next call tries a failed keymap again.
    if (keyboard_->setKeymap(keymap_.text())) sentGeneration_ = keymap_.generation();
  }

  std::unique_ptr<VirtualKeyboard> keyboard_;
  std::function<const ApplicationKeys*()> focusedKeys_;
  std::function<bool()> textToPrimary_;
  TypingKeymap keymap_;
  unsigned sentGeneration_ = 0;
  HeldStrokes held_;
};

}  // namespace

std::unique_ptr<EventPoster> createWaylandKeyPoster(std::unique_ptr<VirtualKeyboard> keyboard, EventPoster& other,
                                                    std::function<const ApplicationKeys*()> focusedKeys,
                                                    std::function<bool()> textToPrimary) {
  return std::make_unique<WaylandKeyPoster>(std::move(keyboard), other, std::move(focusedKeys),
                                            std::move(textToPrimary));
}

}  // namespace mv::linux_platform
