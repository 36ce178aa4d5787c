#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/events.h"

namespace mv::linux_platform {

// X keysyms, as plain numbers so that this header pulls in no X header.
using KeySymbol = unsigned long;

// A key stroke as Linux applications expect it: modifier keys held around one key.
struct LinuxKeyStroke {
  KeySymbol key = 0;
  std::vector<KeySymbol> modifiers;  // pressed in this order before the key, released after it
  // The key pastes PRIMARY, not the CLIPBOARD: what is to be pasted goes there first.
  bool pastesPrimary = false;
  friend bool operator==(const LinuxKeyStroke&, const LinuxKeyStroke&) = default;
};

// How an application takes the program's shortcuts where it differs from an ordinary one.
// Terminal emulators read Control+letter as a control character (C interrupts the program, Z
// suspends it, S stops the output), so they put their clipboard and window commands on other
// keys; xterm and its kin have no key that pastes the CLIPBOARD at all.
struct ApplicationKeys;

// The keys of the application whose window has this WM_CLASS (instance and class name, either
// matching, in any case); null for an ordinary application.
const ApplicationKeys* applicationKeysFor(std::string_view instance, std::string_view className);
// The same for a native Wayland window, by the application id it gives the compositor ("foot",
// in any case); null for an ordinary application.
const ApplicationKeys* applicationKeysForAppId(std::string_view appId);
// The program's name in the table ("xterm", "xfce4-terminal"...).
std::string_view applicationName(const ApplicationKeys& keys);
// True when no key of the application pastes the CLIPBOARD: text is better typed into it.
bool pastesOnlyPrimary(const ApplicationKeys& keys);

// Ctrl plays the program's Command role on Linux: Control+letter is where its applications put
// Select all, Copy, Paste...
inline constexpr Modifier kCommandKey = Modifier::kCtrl;

// The one place that turns the program's keys and modifiers into what a Linux desktop expects:
// Command → Control, Shift, Ctrl, Alt and Super (the palette's own modifier here) as they are,
// and the program's editing shortcuts that a Linux desktop puts on other keys (Command-Left →
// Home, Alt-Backspace → Control-BackSpace, Command-Tab → Alt-Tab, Command-Space → Super...).
LinuxKeyStroke translateKeyStroke(Key key, Modifiers modifiers);
// The same for an application with keys of its own (null: an ordinary one): its key for a
// shortcut it has, and null for a stroke that would reach it as a control character.
std::optional<LinuxKeyStroke> translateKeyStroke(Key key, Modifiers modifiers, const ApplicationKeys* keys);

// The code points of UTF-16 text; an unpaired surrogate becomes U+FFFD.
std::u32string codePoints(const std::u16string& text);

// The keysym that types one code point: Return for a line break, Tab for a tab, the Latin-1
// keysyms for printable Latin-1, the Unicode keysym (0x1000000 + code point) otherwise. Null
// for control characters that type nothing.
std::optional<KeySymbol> keysymForCodePoint(char32_t codePoint);

}  // namespace mv::linux_platform
