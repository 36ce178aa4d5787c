/*
 * Translates macOS key strokes and UTF-16 text into X keysyms without touching an X connection. A
 * stroke is looked up in the plain key table, may be replaced by a shortcut rule, and then has its
 * leftover modifiers folded into Linux ones. Text takes the other path: codePoints joins surrogate
 * pairs, and keysymForCodePoint maps one resulting code point at a time.
 */
#include "platform/linux/x11_keys.h"

#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysymdef.h>

#include <algorithm>
#include <array>
#include <utility>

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
constexpr std::array<Rule, 9> kRules{{
    {123, kCommand, XK_Home, 0},
    {124, kCommand, XK_End, 0},
    {126, kCommand, XK_Home, kControl},
    {125, kCommand, XK_End, kControl},
    {51, kAlternate, XK_BackSpace, kControl},
    {123, kAlternate, XK_Left, kControl},
    {124, kAlternate, XK_Right, kControl},
    {48, kCommand, XK_Tab, kAlternate},
    {49, kCommand, XK_Super_L, 0},
}};

}  // namespace

std::optional<LinuxKeyStroke> translateKeyStroke(uint16_t macKeycode, uint64_t flags) {
  auto known = std::find_if(kKeys.begin(), kKeys.end(), [&](const auto& entry) { return entry.first == macKeycode; });
  if (known == kKeys.end()) return std::nullopt;
  KeySymbol key = known->second;
  uint64_t consumed = 0;
  uint64_t linuxFlags = 0;
  // The first match wins, so the table's order decides when Command and Option are both held: Left
  // (123) takes the Command rule and becomes Home, and the Option bit stays behind to add Alt.
  auto rule = std::find_if(kRules.begin(), kRules.end(),
                           [&](const Rule& r) { return r.macKeycode == macKeycode && (flags & r.trigger); });
  if (rule != kRules.end()) {
    key = rule->key;
    consumed = rule->trigger;
    linuxFlags = rule->linuxFlags;
  }
  // Without removing the trigger, Command-Left would come out as Control-Home and jump to the
  // start of the document instead of the line.
  const uint64_t rest = flags & ~consumed;
  linuxFlags |= rest & (kShift | kControl);
  // Command and Control share one bit here, so a stroke holding both presses XK_Control_L once.
  if (rest & kCommand) linuxFlags |= kControl;
  if (rest & kAlternate) linuxFlags |= kAlternate;

  LinuxKeyStroke stroke{key, {}};
  // The order is part of the result: comparing two LinuxKeyStroke values compares these vectors
  // element by element.
  if (linuxFlags & kControl) stroke.modifiers.push_back(XK_Control_L);
  if (linuxFlags & kAlternate) stroke.modifiers.push_back(XK_Alt_L);
  if (linuxFlags & kShift) stroke.modifiers.push_back(XK_Shift_L);
  return stroke;
}

std::u32string codePoints(const std::u16string& text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = text[i];
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      // For example 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      out.push_back(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit < 0xE000) {
      // Only the unpaired unit is consumed, so the unit after it is still decoded on its own.
      out.push_back(0xFFFD);
    } else {
      out.push_back(unit);
    }
  }
  return out;
}

std::optional<KeySymbol> keysymForCodePoint(char32_t c) {
  // Line breaks and tabs must be picked out first, as the control range below would reject them.
  if (c == U'\n' || c == U'\r') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c > 0x10FFFF) return std::nullopt;
  if (c < 0x100) return c;
  // The euro sign, U+20AC, becomes 0x10020AC.
  return 0x1000000 + static_cast<KeySymbol>(c);
}

}  // namespace mv::linux_platform
