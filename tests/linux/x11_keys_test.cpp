#include "platform/x11/x11_keys.h"

#include <gtest/gtest.h>
#include <X11/keysym.h>

#include <tuple>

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
      {123, kAlternate, {XK_Left, {XK_Alt_L}}},  // Alt stays Alt: the sticky key says so
      {124, kAlternate | kShift, {XK_Right, {XK_Alt_L, XK_Shift_L}}},
      {123, event_flags::kSuper, {XK_Left, {XK_Super_L}}},
      {0, event_flags::kSuper | kShift, {XK_a, {XK_Shift_L, XK_Super_L}}},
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

// Applications are known by either part of their WM_CLASS, in any case; others are ordinary.
TEST(ApplicationKeysTest, TerminalsAreKnownByTheirWindowClass) {
  const std::tuple<const char*, const char*, const char*> known[] = {
      {"xterm", "XTerm", "xterm"},
      {"xterm", "UXTerm", "xterm"},
      {"urxvt", "URxvt", "urxvt"},
      {"rxvt", "URxvt", "urxvt"},
      {"gnome-terminal-server", "Gnome-terminal", "gnome-terminal"},
      {"xfce4-terminal", "Xfce4-terminal", "xfce4-terminal"},
      {"st-256color", "st-256color", "st"},
      {"Alacritty", "Alacritty", "alacritty"},
      {"org.wezfurlong.wezterm", "org.wezfurlong.wezterm", "wezterm"},
  };
  for (const auto& [instance, className, name] : known) {
    const ApplicationKeys* keys = applicationKeysFor(instance, className);
    ASSERT_NE(keys, nullptr) << instance;
    EXPECT_EQ(applicationName(*keys), name);
  }
  EXPECT_EQ(applicationKeysFor("mousepad", "Mousepad"), nullptr);
  EXPECT_EQ(applicationKeysFor("", ""), nullptr);
  EXPECT_TRUE(pastesOnlyPrimary(*applicationKeysFor("xterm", "XTerm")));
  EXPECT_FALSE(pastesOnlyPrimary(*applicationKeysFor("konsole", "konsole")));
}

// A terminal gets its own key for a shortcut it has, and nothing for one that would reach it as
// a control character; keys that send escape sequences whatever the modifiers go as they are.
TEST(ApplicationKeysTest, TerminalsGetTheirOwnKeysAndNoControlCharacters) {
  struct Case {
    const char* terminal;
    uint16_t code;
    uint64_t flags;
    std::optional<LinuxKeyStroke> expected;
  };
  const LinuxKeyStroke primaryPaste{XK_Insert, {XK_Shift_L}, true};
  const Case cases[] = {
      {"xfce4-terminal", 9, kCommand, LinuxKeyStroke{XK_v, {XK_Control_L, XK_Shift_L}}},
      {"xfce4-terminal", 8, kCommand, LinuxKeyStroke{XK_c, {XK_Control_L, XK_Shift_L}}},
      {"xfce4-terminal", 0, kCommand, LinuxKeyStroke{XK_a, {XK_Control_L, XK_Shift_L}}},
      {"xfce4-terminal", 7, kCommand, std::nullopt},          // Cut: Control+X
      {"xfce4-terminal", 6, kCommand, std::nullopt},          // Undo: Control+Z suspends
      {"xfce4-terminal", 6, kCommand | kShift, std::nullopt}, // Redo: Control+Shift+Z is ^Z too
      {"xfce4-terminal", 1, kCommand, std::nullopt},          // Save: Control+S stops the output
      {"xfce4-terminal", 49, kControl, std::nullopt},         // Control+space is NUL
      {"xfce4-terminal", 51, kControl, std::nullopt},         // Control+BackSpace is ^H
      {"xfce4-terminal", 51, kAlternate, LinuxKeyStroke{XK_BackSpace, {XK_Alt_L}}},
      {"xfce4-terminal", 126, kCommand, LinuxKeyStroke{XK_Home, {XK_Control_L}}},
      {"xfce4-terminal", 123, kControl, LinuxKeyStroke{XK_Left, {XK_Control_L}}},
      {"xfce4-terminal", 48, kCommand, LinuxKeyStroke{XK_Tab, {XK_Alt_L}}},
      {"xfce4-terminal", 53, 0, LinuxKeyStroke{XK_Escape, {}}},
      {"lxterminal", 3, kCommand, std::nullopt},  // it has no find key
      {"kitty", 13, kCommand, LinuxKeyStroke{XK_q, {XK_Control_L, XK_Shift_L}}},
      {"konsole", 1, kCommand, LinuxKeyStroke{XK_s, {XK_Control_L, XK_Shift_L}}},
      {"xterm", 9, kCommand, primaryPaste},
      {"xterm", 8, kCommand, std::nullopt},
      {"xterm", 51, kAlternate, std::nullopt},  // Alt+BackSpace types a letter there
      {"urxvt", 9, kCommand, LinuxKeyStroke{XK_v, {XK_Control_L, XK_Alt_L}}},
      {"urxvt", 0, kCommand, std::nullopt},  // Control+Shift+A would be a line feed
      {"urxvt", 3, kCommand, LinuxKeyStroke{XK_s, {XK_Alt_L}}},
  };
  for (const Case& c : cases) {
    const ApplicationKeys* keys = applicationKeysFor(c.terminal, c.terminal);
    ASSERT_NE(keys, nullptr) << c.terminal;
    EXPECT_EQ(translateKeyStroke(c.code, c.flags, keys), c.expected)
        << c.terminal << " " << c.code << " flags " << std::hex << c.flags;
  }
  // An ordinary application gets the ordinary keys.
  EXPECT_EQ(translateKeyStroke(6, kCommand, nullptr), (LinuxKeyStroke{XK_z, {XK_Control_L}}));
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
