#include "platform/x11/x11_keys.h"

#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysymdef.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "platform/events.h"

namespace mv::linux_platform {

namespace {

using event_flags::kAlternate;
using event_flags::kCommand;
using event_flags::kControl;
using event_flags::kShift;

// macOS virtual key codes of the US layout, and the Linux key each one is.
constexpr std::array<std::pair<uint16_t, KeySymbol>, 50> kKeys{{
    {0, XK_a},          {1, XK_s},         {2, XK_d},          {3, XK_f},          {4, XK_h},
    {5, XK_g},          {6, XK_z},         {7, XK_x},          {8, XK_c},          {9, XK_v},
    {11, XK_b},         {12, XK_q},        {13, XK_w},         {14, XK_e},         {15, XK_r},
    {16, XK_y},         {17, XK_t},        {18, XK_1},         {19, XK_2},         {20, XK_3},
    {21, XK_4},         {22, XK_6},        {23, XK_5},         {25, XK_9},         {26, XK_7},
    {28, XK_8},         {29, XK_0},        {31, XK_o},         {32, XK_u},         {34, XK_i},
    {35, XK_p},         {37, XK_l},        {38, XK_j},         {40, XK_k},         {45, XK_n},
    {46, XK_m},         {36, XK_Return},   {48, XK_Tab},       {49, XK_space},     {51, XK_BackSpace},
    {53, XK_Escape},    {117, XK_Delete},  {115, XK_Home},     {119, XK_End},      {116, XK_Prior},
    {121, XK_Next},     {123, XK_Left},    {124, XK_Right},    {125, XK_Down},     {126, XK_Up},
}};

// Shortcuts that differ between the platforms. `trigger` is the one modifier (Command or
// Option) the rule consumes; the stroke's other modifiers (Shift, Control) still apply, so
// Shift-Command-Left selects to the line start like Shift-Home.
struct Rule {
  uint16_t macKeycode;
  uint64_t trigger;
  KeySymbol key;
  uint64_t linuxFlags;  // Linux modifiers of the result, in the program's flag bits
};
// Option is Alt here, and the palette's sticky Alt says so: Alt with an arrow stays Alt (the
// browser's back and forward), only the word-deleting key of the board keeps its meaning.
constexpr std::array<Rule, 7> kRules{{
    {123, kCommand, XK_Home, 0},
    {124, kCommand, XK_End, 0},
    {126, kCommand, XK_Home, kControl},
    {125, kCommand, XK_End, kControl},
    {51, kAlternate, XK_BackSpace, kControl},
    {48, kCommand, XK_Tab, kAlternate},
    {49, kCommand, XK_Super_L, 0},
}};

// A shortcut of the program's (macOS key code and exact flags) and an application's own key for
// it, with Linux modifiers in the program's flag bits.
struct Binding {
  uint16_t macKeycode;
  uint64_t macFlags;
  KeySymbol key;
  uint64_t linuxFlags;
};

// The program's shortcuts that an application may have keys of its own for.
constexpr uint16_t kA = 0, kS = 1, kF = 3, kC = 8, kV = 9, kW = 13, kT = 17, kDelete = 51;

Binding controlShift(uint16_t macKeycode, KeySymbol key) { return {macKeycode, kCommand, key, kControl | kShift}; }

// What a terminal with its commands on Control+Shift letters has of them, besides paste (V)
// and copy (C). None of them cuts: its text is not the user's to change.
struct TerminalLayout {
  bool selectAll = false;     // A
  bool find = true;           // F
  bool tabs = true;           // T opens one
  KeySymbol closeTab = XK_w;  // closes one
  bool save = false;          // S saves what it shows
};

std::vector<Binding> controlShiftBindings(const TerminalLayout& has) {
  std::vector<Binding> out{controlShift(kV, XK_v), controlShift(kC, XK_c)};
  if (has.selectAll) out.push_back(controlShift(kA, XK_a));
  if (has.find) out.push_back(controlShift(kF, XK_f));
  if (has.tabs) {
    out.push_back(controlShift(kT, XK_t));
    out.push_back(controlShift(kW, has.closeTab));
  }
  if (has.save) out.push_back(controlShift(kS, XK_s));
  // Alt+BackSpace reaches the shell as ESC DEL, which deletes the word before the cursor.
  out.push_back({kDelete, kAlternate, XK_BackSpace, kAlternate});
  return out;
}

}  // namespace

struct ApplicationKeys {
  std::string_view name;
  std::vector<std::string_view> classes;  // WM_CLASS instance or class names, lower case
  bool onlyPrimary = false;
  std::vector<Binding> bindings;
};

namespace {

// Each program's keys in its default configuration, from its own documentation and sources.
const std::vector<ApplicationKeys>& applications() {
  static const std::vector<ApplicationKeys> kApplications = {
      // Shift+Insert pastes PRIMARY (insert-selection(SELECT, CUT_BUFFER0)); no key pastes or
      // copies the CLIPBOARD (a selection is PRIMARY at once), and Alt sets the eighth bit of
      // what a key sends instead of sending ESC, so Alt+BackSpace types a letter.
      {"xterm", {"xterm", "uxterm"}, true, {{kV, kCommand, XK_Insert, kShift}}},
      // Control+Alt+V and +C paste and copy the CLIPBOARD, Alt+S searches the scrollback.
      // Control+Shift+letter starts ISO 14755 hex input: never sent there.
      {"urxvt",
       {"urxvt", "rxvt", "rxvt-unicode"},
       false,
       {{kV, kCommand, XK_v, kControl | kAlternate},
        {kC, kCommand, XK_c, kControl | kAlternate},
        {kF, kCommand, XK_s, kAlternate},
        {kDelete, kAlternate, XK_BackSpace, kAlternate}}},
      {"gnome-terminal", {"gnome-terminal", "gnome-terminal-server"}, false, controlShiftBindings({})},
      {"konsole", {"konsole"}, false, controlShiftBindings({.save = true})},
      {"xfce4-terminal", {"xfce4-terminal"}, false, controlShiftBindings({.selectAll = true})},
      {"lxterminal", {"lxterminal"}, false, controlShiftBindings({.find = false})},
      {"mate-terminal", {"mate-terminal"}, false, controlShiftBindings({.selectAll = true})},
      // Its tabs are sessions: Control+Shift+Q closes one (W closes one terminal of it).
      {"tilix", {"tilix"}, false, controlShiftBindings({.selectAll = true, .closeTab = XK_q})},
      {"terminator", {"terminator"}, false, controlShiftBindings({})},
      {"alacritty", {"alacritty"}, false, controlShiftBindings({.tabs = false})},
      // Control+Shift+W closes a window of a tab, +Q the tab.
      {"kitty", {"kitty"}, false, controlShiftBindings({.find = false, .closeTab = XK_q})},
      {"wezterm", {"org.wezfurlong.wezterm", "wezterm"}, false, controlShiftBindings({})},
      {"st", {"st", "st-256color", "stterm"}, false, controlShiftBindings({.find = false, .tabs = false})},
  };
  return kApplications;
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The keys that, with Control held, type a control character in a terminal instead of a key
// of their own.
bool typesControlCharacter(KeySymbol key) {
  return (key >= XK_a && key <= XK_z) || (key >= XK_0 && key <= XK_9) || key == XK_space || key == XK_BackSpace;
}

LinuxKeyStroke strokeOf(KeySymbol key, uint64_t linuxFlags) {
  LinuxKeyStroke stroke{key, {}};
  if (linuxFlags & kControl) stroke.modifiers.push_back(XK_Control_L);
  if (linuxFlags & kAlternate) stroke.modifiers.push_back(XK_Alt_L);
  if (linuxFlags & kShift) stroke.modifiers.push_back(XK_Shift_L);
  if (linuxFlags & event_flags::kSuper) stroke.modifiers.push_back(XK_Super_L);
  return stroke;
}

}  // namespace

const ApplicationKeys* applicationKeysFor(std::string_view instance, std::string_view className) {
  const std::string names[] = {lowerCase(instance), lowerCase(className)};
  for (const ApplicationKeys& app : applications()) {
    for (const std::string& name : names) {
      if (std::find(app.classes.begin(), app.classes.end(), name) != app.classes.end()) return &app;
    }
  }
  return nullptr;
}

std::string_view applicationName(const ApplicationKeys& keys) { return keys.name; }

bool pastesOnlyPrimary(const ApplicationKeys& keys) { return keys.onlyPrimary; }

std::optional<LinuxKeyStroke> translateKeyStroke(uint16_t macKeycode, uint64_t flags, const ApplicationKeys* keys) {
  if (!keys) return translateKeyStroke(macKeycode, flags);
  for (const Binding& b : keys->bindings) {
    if (b.macKeycode != macKeycode || b.macFlags != flags) continue;
    LinuxKeyStroke stroke = strokeOf(b.key, b.linuxFlags);
    stroke.pastesPrimary = keys->onlyPrimary && b.key == XK_Insert;
    return stroke;
  }
  auto stroke = translateKeyStroke(macKeycode, flags);
  if (!stroke) return std::nullopt;
  const bool control = std::find(stroke->modifiers.begin(), stroke->modifiers.end(), XK_Control_L) != stroke->modifiers.end();
  if (control && typesControlCharacter(stroke->key)) return std::nullopt;
  return stroke;
}

std::optional<LinuxKeyStroke> translateKeyStroke(uint16_t macKeycode, uint64_t flags) {
  auto known = std::find_if(kKeys.begin(), kKeys.end(), [&](const auto& entry) { return entry.first == macKeycode; });
  if (known == kKeys.end()) return std::nullopt;
  KeySymbol key = known->second;
  uint64_t consumed = 0;
  uint64_t linuxFlags = 0;
  auto rule = std::find_if(kRules.begin(), kRules.end(),
                           [&](const Rule& r) { return r.macKeycode == macKeycode && (flags & r.trigger); });
  if (rule != kRules.end()) {
    key = rule->key;
    consumed = rule->trigger;
    linuxFlags = rule->linuxFlags;
  }
  const uint64_t rest = flags & ~consumed;
  linuxFlags |= rest & (kShift | kControl);
  if (rest & kCommand) linuxFlags |= kControl;
  if (rest & kAlternate) linuxFlags |= kAlternate;
  if (rest & event_flags::kSuper) linuxFlags |= event_flags::kSuper;

  return strokeOf(key, linuxFlags);
}

std::u32string codePoints(const std::u16string& text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = text[i];
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      out.push_back(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit < 0xE000) {
      out.push_back(0xFFFD);
    } else {
      out.push_back(unit);
    }
  }
  return out;
}

std::optional<KeySymbol> keysymForCodePoint(char32_t c) {
  if (c == U'\n' || c == U'\r') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c > 0x10FFFF) return std::nullopt;
  if (c < 0x100) return c;
  return 0x1000000 + static_cast<KeySymbol>(c);
}

}  // namespace mv::linux_platform
