#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mv::linux_platform {

// X keysyms, as plain numbers so that this header pulls in no X header.
using KeySymbol = unsigned long;

// A key stroke as Linux applications expect it: modifier keys held around one key.
struct LinuxKeyStroke {
  KeySymbol key = 0;
  std::vector<KeySymbol> modifiers;  // pressed in this order before the key, released after it
  friend bool operator==(const LinuxKeyStroke&, const LinuxKeyStroke&) = default;
};

// The program names keys by their macOS virtual key codes and modifier flags. This is the one
// place that turns them into what a Linux desktop expects: Command → Control, Option → Alt,
// Shift and Control as they are, and the editing shortcuts of the one platform mapped to those
// of the other (Command-Left → Home, Option-Delete → Control-BackSpace, Command-Tab →
// Alt-Tab, Command-Space → Super...). Null for a key code the table does not know.
std::optional<LinuxKeyStroke> translateKeyStroke(uint16_t macKeycode, uint64_t flags);

// The code points of UTF-16 text; an unpaired surrogate becomes U+FFFD.
std::u32string codePoints(const std::u16string& text);

// The keysym that types one code point: Return for a line break, Tab for a tab, the Latin-1
// keysyms for printable Latin-1, the Unicode keysym (0x1000000 + code point) otherwise. Null
// for control characters that type nothing.
std::optional<KeySymbol> keysymForCodePoint(char32_t codePoint);

}  // namespace mv::linux_platform
