#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "platform/x11/x11_keys.h"

namespace mv::linux_platform {

// The modifiers of a TypingKeymap's keyboard, as the bits of its modifiers request (the XKB
// real modifiers: Shift, Control, Mod1 for Alt, Mod4 for Super).
uint32_t typingModifierMask(KeySymbol modifierKey);

// The keymap the agent's virtual keyboard types with: not the session's layout but one made
// for the text at hand, so that any Unicode text types exactly whatever the layout. Every
// character is a key of its own whose one level is the character's keysym, so that no
// modifier is ever needed for it. The named keys (letters, digits, space, Return, Tab, the
// editing and arrow keys, Escape, Insert, and Shift, Control, Alt and Super) keep their places
// on a PC keyboard, for applications that read key codes; their modifier keys are mapped to
// the modifiers of typingModifierMask. Key codes are the kernel's (XKB's minus 8) and stay
// below XKB's 256, which XWayland's clients cannot go beyond.
class TypingKeymap {
 public:
  TypingKeymap();

  // Gives keys to as many of `syms`, from the front, as fit; returns how many now have one.
  // Characters placed before keep their keys while there is room; when a character finds no
  // free key at the start of a call, the earlier characters' keys are cleared for it. So a
  // text with more distinct characters than there are keys types in parts, each part with a
  // keymap of its own. 0 only for an empty span.
  size_t prepare(std::span<const KeySymbol> syms);

  // The kernel key code that types `sym`: a named key's or a placed character's.
  std::optional<uint32_t> codeFor(KeySymbol sym) const;

  // Counts the changes: a keymap sent for an older count is out of date.
  unsigned generation() const { return generation_; }

  // The keymap in XKB's text form (xkb_keymap_new_from_string, XKB_KEYMAP_FORMAT_TEXT_V1).
  std::string text() const;

  // How many characters can have keys at once.
  static size_t characterCapacity();

 private:
  std::map<KeySymbol, uint32_t> characters_;  // keysym → kernel key code
  std::map<uint32_t, KeySymbol> codes_;       // kernel key code → keysym, characters only
  unsigned generation_ = 1;
};

}  // namespace mv::linux_platform
