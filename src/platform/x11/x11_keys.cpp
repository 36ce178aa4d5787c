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

namespace mv::linux_platform {

namespace {

constexpr Modifiers kShift = Modifier::kShift;
constexpr Modifiers kControl = Modifier::kCtrl;
constexpr Modifiers kAlternate = Modifier::kAlt;
constexpr Modifiers kSuper = Modifier::kSuper;
constexpr Modifiers kCommand = Modifier::kCommand;

// The program's keys, and the Linux key each one is, in the order of Key.
constexpr std::array<std::pair<Key, KeySymbol>, 50> kKeys{{
    {Key::kA, XK_a},          {Key::kB, XK_b},         {Key::kC, XK_c},          {Key::kD, XK_d},
    {Key::kE, XK_e},          {Key::kF, XK_f},         {Key::kG, XK_g},          {Key::kH, XK_h},
    {Key::kI, XK_i},          {Key::kJ, XK_j},         {Key::kK, XK_k},          {Key::kL, XK_l},
    {Key::kM, XK_m},          {Key::kN, XK_n},         {Key::kO, XK_o},          {Key::kP, XK_p},
    {Key::kQ, XK_q},          {Key::kR, XK_r},         {Key::kS, XK_s},          {Key::kT, XK_t},
    {Key::kU, XK_u},          {Key::kV, XK_v},         {Key::kW, XK_w},          {Key::kX, XK_x},
    {Key::kY, XK_y},          {Key::kZ, XK_z},         {Key::k0, XK_0},          {Key::k1, XK_1},
    {Key::k2, XK_2},          {Key::k3, XK_3},         {Key::k4, XK_4},          {Key::k5, XK_5},
    {Key::k6, XK_6},          {Key::k7, XK_7},         {Key::k8, XK_8},          {Key::k9, XK_9},
    {Key::kEscape, XK_Escape}, {Key::kReturn, XK_Return}, {Key::kTab, XK_Tab},     {Key::kSpace, XK_space},
    {Key::kBackspace, XK_BackSpace}, {Key::kDelete, XK_Delete}, {Key::kHome, XK_Home}, {Key::kEnd, XK_End},
    {Key::kPageUp, XK_Prior}, {Key::kPageDown, XK_Next}, {Key::kLeft, XK_Left},  {Key::kRight, XK_Right},
    {Key::kUp, XK_Up},        {Key::kDown, XK_Down},
}};
constexpr bool everyKeyInOrder() {
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i].first != static_cast<Key>(i)) return false;
  }
  return kKeys.back().first == Key::kDown;
}
static_assert(everyKeyInOrder(), "kKeys holds every key, in the order of Key");

// The program's shortcuts that a Linux desktop puts on other keys. `trigger` is the one
// modifier (Command or Alt) the rule consumes; the stroke's other modifiers (Shift, Ctrl) still
// apply, so Shift-Command-Left selects to the line start like Shift-Home.
struct Rule {
  Key key;
  Modifiers trigger;
  KeySymbol linuxKey;
  Modifiers linuxModifiers;  // of the result
};
// Alt is Alt here, and the palette's sticky Alt says so: Alt with an arrow stays Alt (the
// browser's back and forward), only the word-deleting key of the board keeps its meaning.
constexpr std::array<Rule, 7> kRules{{
    {Key::kLeft, kCommand, XK_Home, {}},
    {Key::kRight, kCommand, XK_End, {}},
    {Key::kUp, kCommand, XK_Home, kControl},
    {Key::kDown, kCommand, XK_End, kControl},
    {Key::kBackspace, kAlternate, XK_BackSpace, kControl},
    {Key::kTab, kCommand, XK_Tab, kAlternate},
    {Key::kSpace, kCommand, XK_Super_L, {}},
}};

// A shortcut of the program's (key and exact modifiers) and an application's own key for it,
// with the Linux modifiers it is pressed with.
struct Binding {
  Key key;
  Modifiers modifiers;
  KeySymbol linuxKey;
  Modifiers linuxModifiers;
};

Binding controlShift(Key key, KeySymbol linuxKey) { return {key, kCommand, linuxKey, kControl | kShift}; }

// What a terminal with its commands on Control+Shift letters has of them, besides paste (V)
// and copy (C). None of them cuts: its text is not the user's to change.
struct TerminalLayout {
  bool selectAll = false;     // A
  bool find = true;           // F
  KeySymbol findKey = XK_f;   // the letter that finds
  bool tabs = true;           // T opens one
  KeySymbol closeTab = XK_w;  // closes one
  bool save = false;          // S saves what it shows
};

std::vector<Binding> controlShiftBindings(const TerminalLayout& has) {
  std::vector<Binding> out{controlShift(Key::kV, XK_v), controlShift(Key::kC, XK_c)};
  if (has.selectAll) out.push_back(controlShift(Key::kA, XK_a));
  if (has.find) out.push_back(controlShift(Key::kF, has.findKey));
  if (has.tabs) {
    out.push_back(controlShift(Key::kT, XK_t));
    out.push_back(controlShift(Key::kW, has.closeTab));
  }
  if (has.save) out.push_back(controlShift(Key::kS, XK_s));
  // Alt+BackSpace reaches the shell as ESC DEL, which deletes the word before the cursor.
  out.push_back({Key::kBackspace, kAlternate, XK_BackSpace, kAlternate});
  return out;
}

}  // namespace

struct ApplicationKeys {
  std::string_view name;
  // WM_CLASS instance or class names, and the app_ids of its native Wayland windows, lower case
  std::vector<std::string_view> classes;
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
      {"xterm", {"xterm", "uxterm"}, true, {{Key::kV, kCommand, XK_Insert, kShift}}},
      // Control+Alt+V and +C paste and copy the CLIPBOARD, Alt+S searches the scrollback.
      // Control+Shift+letter starts ISO 14755 hex input: never sent there.
      {"urxvt",
       {"urxvt", "rxvt", "rxvt-unicode"},
       false,
       {{Key::kV, kCommand, XK_v, kControl | kAlternate},
        {Key::kC, kCommand, XK_c, kControl | kAlternate},
        {Key::kF, kCommand, XK_s, kAlternate},
        {Key::kBackspace, kAlternate, XK_BackSpace, kAlternate}}},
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
      // Wayland only: its windows name themselves "foot", or "footclient" when its server made
      // them. Control+Shift+R searches the scrollback; it has no tabs, and Alt prefixes ESC.
      {"foot", {"foot", "footclient"}, false, controlShiftBindings({.findKey = XK_r, .tabs = false})},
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

LinuxKeyStroke strokeOf(KeySymbol key, Modifiers linuxModifiers) {
  LinuxKeyStroke stroke{key, {}};
  if (linuxModifiers.has(Modifier::kCtrl)) stroke.modifiers.push_back(XK_Control_L);
  if (linuxModifiers.has(Modifier::kAlt)) stroke.modifiers.push_back(XK_Alt_L);
  if (linuxModifiers.has(Modifier::kShift)) stroke.modifiers.push_back(XK_Shift_L);
  if (linuxModifiers.has(Modifier::kSuper)) stroke.modifiers.push_back(XK_Super_L);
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

const ApplicationKeys* applicationKeysForAppId(std::string_view appId) {
  return applicationKeysFor(appId, appId);
}

std::string_view applicationName(const ApplicationKeys& keys) { return keys.name; }

bool pastesOnlyPrimary(const ApplicationKeys& keys) { return keys.onlyPrimary; }

std::optional<LinuxKeyStroke> translateKeyStroke(Key key, Modifiers modifiers, const ApplicationKeys* keys) {
  if (!keys) return translateKeyStroke(key, modifiers);
  for (const Binding& b : keys->bindings) {
    if (b.key != key || b.modifiers != modifiers) continue;
    LinuxKeyStroke stroke = strokeOf(b.linuxKey, b.linuxModifiers);
    stroke.pastesPrimary = keys->onlyPrimary && b.linuxKey == XK_Insert;
    return stroke;
  }
  LinuxKeyStroke stroke = translateKeyStroke(key, modifiers);
  const bool control = std::find(stroke.modifiers.begin(), stroke.modifiers.end(), XK_Control_L) != stroke.modifiers.end();
  if (control && typesControlCharacter(stroke.key)) return std::nullopt;
  return stroke;
}

LinuxKeyStroke translateKeyStroke(Key key, Modifiers modifiers) {
  KeySymbol linuxKey = kKeys[static_cast<size_t>(key)].second;
  Modifiers consumed;
  Modifiers linuxModifiers;
  auto rule = std::find_if(kRules.begin(), kRules.end(),
                           [&](const Rule& r) { return r.key == key && modifiers.intersects(r.trigger); });
  if (rule != kRules.end()) {
    linuxKey = rule->linuxKey;
    consumed = rule->trigger;
    linuxModifiers = rule->linuxModifiers;
  }
  const Modifiers rest = modifiers.without(consumed);
  for (Modifiers own : {kShift, kControl, kAlternate, kSuper}) {
    if (rest.includes(own)) linuxModifiers |= own;
  }
  if (rest.has(Modifier::kCommand)) linuxModifiers |= kCommandKey;
  return strokeOf(linuxKey, linuxModifiers);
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
