#include "platform/linux/x11_keys.h"

#include <gtest/gtest.h>
#include <X11/keysym.h>

#include "platform/events.h"

namespace mv::linux_platform {
namespace {

using namespace event_flags;

TEST(KeyTableTest, MacStrokesBecomeLinuxShortcuts) {
  struct Case {
    uint16_t code;
    uint64_t flags;
    LinuxKeyStroke expected;
  };
  const Case cases[] = {
      {9, kCommand, {XK_v, {XK_Control_L}}},
      {9, 0, {XK_v, {}}},
      {53, 0, {XK_Escape, {}}},
      {36, kShift, {XK_Return, {XK_Shift_L}}},
      {123, kCommand, {XK_Home, {}}},
      {124, kCommand, {XK_End, {}}},
      {123, kCommand | kShift, {XK_Home, {XK_Shift_L}}},
      {126, kCommand, {XK_Home, {XK_Control_L}}},
      {125, kCommand, {XK_End, {XK_Control_L}}},
      {51, kAlternate, {XK_BackSpace, {XK_Control_L}}},
      {51, 0, {XK_BackSpace, {}}},
      {117, 0, {XK_Delete, {}}},
      {123, kAlternate, {XK_Left, {XK_Control_L}}},
      {124, kAlternate | kShift, {XK_Right, {XK_Control_L, XK_Shift_L}}},
      {123, 0, {XK_Left, {}}},
      {48, kCommand, {XK_Tab, {XK_Alt_L}}},
      {48, kCommand | kShift, {XK_Tab, {XK_Alt_L, XK_Shift_L}}},
      {49, kCommand, {XK_Super_L, {}}},
      {49, 0, {XK_space, {}}},
      {6, kCommand | kShift, {XK_z, {XK_Control_L, XK_Shift_L}}},
      {8, kAlternate, {XK_c, {XK_Alt_L}}},
      {0, kControl, {XK_a, {XK_Control_L}}},
      {0, kControl | kCommand, {XK_a, {XK_Control_L}}},  // both are Control on Linux
      {13, kCommand | kAlternate, {XK_w, {XK_Control_L, XK_Alt_L}}},
      {1, 0, {XK_s, {}}},
      {3, 0, {XK_f, {}}},
      {7, 0, {XK_x, {}}},
      {17, 0, {XK_t, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(translateKeyStroke(c.code, c.flags), c.expected) << c.code << " flags " << std::hex << c.flags;
  }
  EXPECT_EQ(translateKeyStroke(10, 0), std::nullopt);   // no key of the US layout
  EXPECT_EQ(translateKeyStroke(200, 0), std::nullopt);
}

TEST(KeyTableTest, TextBecomesCodePointsAndKeysyms) {
  EXPECT_EQ(codePoints(u"aé日👍🏽"), (std::u32string{U'a', U'é', U'日', 0x1F44D, 0x1F3FD}));
  EXPECT_EQ(codePoints(std::u16string{u'a', char16_t(0xD83D), u'b', char16_t(0xDC4D)}),
            (std::u32string{U'a', 0xFFFD, U'b', 0xFFFD}));

  const std::pair<char32_t, std::optional<KeySymbol>> keysyms[] = {
      {U'a', XK_a},          {U'~', XK_asciitilde}, {U'é', XK_eacute},       {0xA0, XK_nobreakspace},
      {U'\n', XK_Return},    {U'\r', XK_Return},    {U'\t', XK_Tab},         {U'Ж', 0x1000416},
      {0x1F44D, 0x101F44D},  {0x0301, 0x1000301},   {0x200D, 0x100200D},     {0x07, std::nullopt},
      {0x7F, std::nullopt},  {0x85, std::nullopt},
  };
  for (auto [c, expected] : keysyms) EXPECT_EQ(keysymForCodePoint(c), expected) << std::hex << uint32_t(c);
}

}  // namespace
}  // namespace mv::linux_platform
