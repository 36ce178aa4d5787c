/*
 * Checks how the program's key strokes turn into Linux ones, how an application's own keys change
 * that, and how text becomes code points and key symbols. Each test walks a table of inputs and
 * expected results. The lookups by window class and by application id yield an ApplicationKeys
 * pointer, null for an ordinary application, and translateKeyStroke() takes that pointer as its
 * optional third argument. Expected modifiers are written in the order Control, Alt, Shift, Super.
 */
#include "platform/x11/x11_keys.h"

#include <gtest/gtest.h>
#include <X11/keysym.h>

#include <tuple>

#include "platform/events.h"

namespace mv::linux_platform {
namespace {

constexpr Modifiers kShift = Modifier::kShift;
constexpr Modifiers kControl = Modifier::kCtrl;
constexpr Modifiers kAlternate = Modifier::kAlt;
constexpr Modifiers kSuper = Modifier::kSuper;
// Command has no fixed counterpart: it becomes Control with V and Alt with Tab, and disappears
// with Left, where the key itself changes to Home.
constexpr Modifiers kCommand = Modifier::kCommand;

// No application keys are passed here, so these are the strokes for ordinary applications.
TEST(KeyTableTest, ProgramStrokesBecomeLinuxShortcuts) {
  struct Case {
    Key key;
    Modifiers modifiers;
    // The key symbol comes first, then the modifiers held with it; an empty list means the key
    // goes alone.
    LinuxKeyStroke expected;
  };
  // Some rows change the key as well as the modifiers. Command+Left is Home alone, but Command+Up
  // is Control+Home, and an added Shift survives, so Command+Shift+Left is Shift+Home.
  // Alt+Backspace becomes Control+BackSpace although Alt+Left keeps its Alt. Command+Space leaves
  // no space at all: Super is then the key pressed, not a modifier.
  const Case cases[] = {
      {Key::kV, kCommand, {XK_v, {XK_Control_L}}},
      {Key::kV, {}, {XK_v, {}}},
      {Key::kEscape, {}, {XK_Escape, {}}},
      {Key::kReturn, kShift, {XK_Return, {XK_Shift_L}}},
      {Key::kLeft, kCommand, {XK_Home, {}}},
      {Key::kRight, kCommand, {XK_End, {}}},
      {Key::kLeft, kCommand | kShift, {XK_Home, {XK_Shift_L}}},
      {Key::kUp, kCommand, {XK_Home, {XK_Control_L}}},
      {Key::kDown, kCommand, {XK_End, {XK_Control_L}}},
      {Key::kBackspace, kAlternate, {XK_BackSpace, {XK_Control_L}}},
      {Key::kBackspace, {}, {XK_BackSpace, {}}},
      {Key::kDelete, {}, {XK_Delete, {}}},
      {Key::kLeft, kAlternate, {XK_Left, {XK_Alt_L}}},  // Alt stays Alt: the sticky key says so
      {Key::kRight, kAlternate | kShift, {XK_Right, {XK_Alt_L, XK_Shift_L}}},
      {Key::kLeft, kSuper, {XK_Left, {XK_Super_L}}},
      {Key::kA, kSuper | kShift, {XK_a, {XK_Shift_L, XK_Super_L}}},
      {Key::kLeft, {}, {XK_Left, {}}},
      {Key::kTab, kCommand, {XK_Tab, {XK_Alt_L}}},
      {Key::kTab, kCommand | kShift, {XK_Tab, {XK_Alt_L, XK_Shift_L}}},
      {Key::kSpace, kCommand, {XK_Super_L, {}}},
      {Key::kSpace, {}, {XK_space, {}}},
      {Key::kZ, kCommand | kShift, {XK_z, {XK_Control_L, XK_Shift_L}}},
      {Key::kC, kAlternate, {XK_c, {XK_Alt_L}}},
      {Key::kA, kControl, {XK_a, {XK_Control_L}}},
      {Key::kA, kControl | kCommand, {XK_a, {XK_Control_L}}},  // both are Control on Linux
      {Key::kW, kCommand | kAlternate, {XK_w, {XK_Control_L, XK_Alt_L}}},
      {Key::kS, {}, {XK_s, {}}},
      {Key::kF, {}, {XK_f, {}}},
      {Key::kX, {}, {XK_x, {}}},
      {Key::kT, {}, {XK_t, {}}},
      {Key::kPageUp, {}, {XK_Prior, {}}},
      {Key::kPageDown, kShift, {XK_Next, {XK_Shift_L}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(translateKeyStroke(c.key, c.modifiers), c.expected) << "key " << static_cast<int>(c.key);
  }
}

// Applications are known by either part of their WM_CLASS, in any case; others are ordinary.
TEST(ApplicationKeysTest, TerminalsAreKnownByTheirWindowClass) {
  // Each row holds the instance, the class and the expected name. For xterm/UXTerm the instance
  // equals the name, for rxvt/URxvt the class does once case is ignored. The st and wezterm rows
  // show that the name may differ from both parts.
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
    // An assertion that ends the test, because the next line dereferences the pointer.
    ASSERT_NE(keys, nullptr) << instance;
    EXPECT_EQ(applicationName(*keys), name);
  }
  EXPECT_EQ(applicationKeysFor("mousepad", "Mousepad"), nullptr);
  // A window without a class must not match any entry.
  EXPECT_EQ(applicationKeysFor("", ""), nullptr);
  // The two terminals differ in how they can be pasted into, which is why xterm has a different
  // paste stroke in the table further down.
  EXPECT_TRUE(pastesOnlyPrimary(*applicationKeysFor("xterm", "XTerm")));
  EXPECT_FALSE(pastesOnlyPrimary(*applicationKeysFor("konsole", "konsole")));
}

// Native Wayland windows are known by their application id, in any case, from the same table.
TEST(ApplicationKeysTest, NativeWindowsAreKnownByTheirAppId) {
  // A null name marks an id that must not be found. "footclient" shares the entry of "foot", but
  // "foot-extra" is refused, so a known name at the start of an id is not enough.
  const std::pair<const char*, const char*> cases[] = {
      {"foot", "foot"},
      {"footclient", "foot"},
      {"Foot", "foot"},
      {"Alacritty", "alacritty"},
      {"kitty", "kitty"},
      {"org.wezfurlong.wezterm", "wezterm"},
      {"org.gnome.Terminal", nullptr},  // its id is not its WM_CLASS: not guessed
      {"firefox", nullptr},
      {"foot-extra", nullptr},
      {"", nullptr},
  };
  for (const auto& [appId, name] : cases) {
    const ApplicationKeys* keys = applicationKeysForAppId(appId);
    // Without an entry there is no name to compare, and the checks below would dereference null.
    if (!name) {
      EXPECT_EQ(keys, nullptr) << appId;
      continue;
    }
    ASSERT_NE(keys, nullptr) << appId;
    EXPECT_EQ(applicationName(*keys), name) << appId;
    EXPECT_FALSE(pastesOnlyPrimary(*keys)) << appId;
  }
}

// A terminal gets its own key for a shortcut it has, and nothing for one that would reach it as
// a control character; keys that send escape sequences whatever the modifiers go as they are.
TEST(ApplicationKeysTest, TerminalsGetTheirOwnKeysAndNoControlCharacters) {
  struct Case {
    const char* terminal;
    Key key;
    Modifiers modifiers;
    // Empty means that translateKeyStroke() must return no stroke at all, which differs from a
    // stroke without modifiers.
    std::optional<LinuxKeyStroke> expected;
  };
  // The third field is set in no other expected stroke. It goes with xterm, for which
  // pastesOnlyPrimary() is true above.
  const LinuxKeyStroke primaryPaste{XK_Insert, {XK_Shift_L}, true};
  // Control with a letter sends the low five bits of its code: Z is 0x5A, so Control+Z is 0x1A,
  // the suspend character. Command+Z therefore yields nothing here, while Command+V gains a Shift
  // and reaches the terminal's own paste. The same shortcut differs by terminal: Command+F is
  // Control+Shift+R in foot, Alt+S in urxvt and nothing in lxterminal. Command+Up and Command+Tab
  // give the same strokes as in an ordinary application.
  const Case cases[] = {
      {"xfce4-terminal", Key::kV, kCommand, LinuxKeyStroke{XK_v, {XK_Control_L, XK_Shift_L}}},
      {"xfce4-terminal", Key::kC, kCommand, LinuxKeyStroke{XK_c, {XK_Control_L, XK_Shift_L}}},
      {"xfce4-terminal", Key::kA, kCommand, LinuxKeyStroke{XK_a, {XK_Control_L, XK_Shift_L}}},
      {"xfce4-terminal", Key::kX, kCommand, std::nullopt},          // Cut: Control+X
      {"xfce4-terminal", Key::kZ, kCommand, std::nullopt},          // Undo: Control+Z suspends
      {"xfce4-terminal", Key::kZ, kCommand | kShift, std::nullopt}, // Redo: Control+Shift+Z is ^Z too
      {"xfce4-terminal", Key::kS, kCommand, std::nullopt},          // Save: Control+S stops the output
      {"xfce4-terminal", Key::kSpace, kControl, std::nullopt},      // Control+space is NUL
      {"xfce4-terminal", Key::kBackspace, kControl, std::nullopt},  // Control+BackSpace is ^H
      {"xfce4-terminal", Key::kBackspace, kAlternate, LinuxKeyStroke{XK_BackSpace, {XK_Alt_L}}},
      {"xfce4-terminal", Key::kUp, kCommand, LinuxKeyStroke{XK_Home, {XK_Control_L}}},
      {"xfce4-terminal", Key::kLeft, kControl, LinuxKeyStroke{XK_Left, {XK_Control_L}}},
      {"xfce4-terminal", Key::kTab, kCommand, LinuxKeyStroke{XK_Tab, {XK_Alt_L}}},
      {"xfce4-terminal", Key::kEscape, {}, LinuxKeyStroke{XK_Escape, {}}},
      {"lxterminal", Key::kF, kCommand, std::nullopt},  // it has no find key
      {"kitty", Key::kW, kCommand, LinuxKeyStroke{XK_q, {XK_Control_L, XK_Shift_L}}},
      {"konsole", Key::kS, kCommand, LinuxKeyStroke{XK_s, {XK_Control_L, XK_Shift_L}}},
      {"xterm", Key::kV, kCommand, primaryPaste},
      {"xterm", Key::kC, kCommand, std::nullopt},
      {"xterm", Key::kBackspace, kAlternate, std::nullopt},  // Alt+BackSpace types a letter there
      {"urxvt", Key::kV, kCommand, LinuxKeyStroke{XK_v, {XK_Control_L, XK_Alt_L}}},
      {"urxvt", Key::kA, kCommand, std::nullopt},  // Control+Shift+A would be a line feed
      {"urxvt", Key::kF, kCommand, LinuxKeyStroke{XK_s, {XK_Alt_L}}},
      {"foot", Key::kV, kCommand, LinuxKeyStroke{XK_v, {XK_Control_L, XK_Shift_L}}},
      {"foot", Key::kC, kCommand, LinuxKeyStroke{XK_c, {XK_Control_L, XK_Shift_L}}},
      {"foot", Key::kF, kCommand, LinuxKeyStroke{XK_r, {XK_Control_L, XK_Shift_L}}},  // it searches with R
      {"foot", Key::kT, kCommand, std::nullopt},                                       // it has no tabs
      {"foot", Key::kA, kCommand, std::nullopt},
      {"foot", Key::kBackspace, kAlternate, LinuxKeyStroke{XK_BackSpace, {XK_Alt_L}}},
  };
  for (const Case& c : cases) {
    // The name serves as both instance and class, so each terminal in the table must be known by
    // that name alone.
    const ApplicationKeys* keys = applicationKeysFor(c.terminal, c.terminal);
    ASSERT_NE(keys, nullptr) << c.terminal;
    EXPECT_EQ(translateKeyStroke(c.key, c.modifiers, keys), c.expected)
        << c.terminal << " key " << static_cast<int>(c.key);
  }
  // An ordinary application gets the ordinary keys.
  EXPECT_EQ(translateKeyStroke(Key::kZ, kCommand, nullptr), (LinuxKeyStroke{XK_z, {XK_Control_L}}));
}

TEST(KeyTableTest, TextBecomesCodePointsAndKeysyms) {
  // Seven UTF-16 units give five code points: one unit each for the first three characters and a
  // surrogate pair each for the thumb and its skin tone, which stay separate.
  EXPECT_EQ(codePoints(u"aé日👍🏽"), (std::u32string{U'a', U'é', U'日', 0x1F44D, 0x1F3FD}));
  // Side by side, 0xD83D and 0xDC4D make 0x1F44D. Split by a letter, each half becomes one 0xFFFD,
  // and the b after the unpaired high half is not swallowed.
  EXPECT_EQ(codePoints(std::u16string{u'a', char16_t(0xD83D), u'b', char16_t(0xDC4D)}),
            (std::u32string{U'a', 0xFFFD, U'b', 0xFFFD}));

  // Latin-1 characters have key symbols of their own; beyond them the symbol is 0x1000000 plus the
  // code point, so 0x416 gives 0x1000416. Both line ends become Return. The combining accent
  // 0x0301 and the joiner 0x200D still get a symbol, whereas the control characters 0x07, 0x7F and
  // 0x85 have none.
  const std::pair<char32_t, std::optional<KeySymbol>> keysyms[] = {
      {U'a', XK_a},          {U'~', XK_asciitilde}, {U'é', XK_eacute},       {0xA0, XK_nobreakspace},
      {U'\n', XK_Return},    {U'\r', XK_Return},    {U'\t', XK_Tab},         {U'Ж', 0x1000416},
      {0x1F44D, 0x101F44D},  {0x0301, 0x1000301},   {0x200D, 0x100200D},     {0x07, std::nullopt},
      {0x7F, std::nullopt},  {0x85, std::nullopt},
  };
  // The cast makes a failure print the code point as a hexadecimal number.
  for (auto [c, expected] : keysyms) EXPECT_EQ(keysymForCodePoint(c), expected) << std::hex << uint32_t(c);
}

}  // namespace
}  // namespace mv::linux_platform
