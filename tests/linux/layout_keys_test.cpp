#include "platform/wayland/layout_keys.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace mv::linux_platform {
namespace {

TEST(SessionLayout, EnvironmentThenKeyboardFileThenUs) {
  const std::string debianFile =
      "# KEYBOARD CONFIGURATION FILE\nXKBMODEL=\"pc105\"\nXKBLAYOUT=\"de,ru\"\nXKBVARIANT=\"nodeadkeys,\"\n";
  const struct {
    std::map<std::string, std::string> env;
    std::string file;
    LayoutName expected;
  } cases[] = {
      {{}, "", {"us", ""}},
      {{}, debianFile, {"de", "nodeadkeys"}},
      {{}, "XKBLAYOUT=fr\n", {"fr", ""}},
      {{}, "  XKBLAYOUT='gb'\nXKBVARIANT='extd'\n", {"gb", "extd"}},
      {{}, "XKBLAYOUT=\"\"\n", {"us", ""}},
      {{{"XKB_DEFAULT_LAYOUT", "ru,us"}, {"XKB_DEFAULT_VARIANT", "phonetic"}}, debianFile, {"ru", "phonetic"}},
      {{{"XKB_DEFAULT_LAYOUT", "se"}}, debianFile, {"se", ""}},
      {{{"XKB_DEFAULT_LAYOUT", ""}}, "XKBLAYOUT=fr\n", {"fr", ""}},
  };
  for (const auto& c : cases) {
    auto env = [&c](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(sessionLayout(env, c.file), c.expected) << c.file;
  }
}

constexpr uint32_t kShift = 42, kAltGr = 100;

// Each character on its key and level, with the modifier keys that level needs, as a person
// types it on that layout; what the layout cannot type has no press.
TEST(LayoutKeys, FindsKeyAndLevel) {
  const struct {
    LayoutName layout;
    KeySymbol sym;
    std::optional<LayoutKeys::Press> expected;
  } cases[] = {
      {{"us", ""}, 'a', LayoutKeys::Press{30, {}}},
      {{"us", ""}, 'A', LayoutKeys::Press{30, {kShift}}},
      {{"us", ""}, '@', LayoutKeys::Press{3, {kShift}}},
      {{"us", ""}, ' ', LayoutKeys::Press{57, {}}},
      {{"us", ""}, 0xff0d, LayoutKeys::Press{28, {}}},  // Return
      {{"us", ""}, 0xe9, std::nullopt},                  // é
      {{"us", ""}, 0x100043c, std::nullopt},             // м
      {{"de", ""}, 'z', LayoutKeys::Press{21, {}}},
      {{"de", ""}, '@', LayoutKeys::Press{16, {kAltGr}}},
      {{"de", ""}, 0xfc, LayoutKeys::Press{26, {}}},     // ü
      {{"fr", ""}, 0xe9, LayoutKeys::Press{3, {}}},      // é
      {{"fr", ""}, '1', LayoutKeys::Press{2, {kShift}}},
      {{"ru", ""}, 0x6cd, LayoutKeys::Press{47, {}}},    // Cyrillic_em, on the us layout's V
      // Text asks by the code point's keysym: м and € as typed text asks for them.
      {{"ru", ""}, 0x100043c, LayoutKeys::Press{47, {}}},
      {{"de", ""}, 0x10020ac, LayoutKeys::Press{18, {kAltGr}}},
      {{"de", ""}, 0x20ac, LayoutKeys::Press{18, {kAltGr}}},  // EuroSign, as the layout names it
      {{"us", ""}, 0x10020ac, std::nullopt},  // only on KEY_EURO, which a PC keyboard has not
  };
  for (const auto& c : cases) {
    std::string error;
    const auto keys = LayoutKeys::create(c.layout, error);
    ASSERT_TRUE(keys) << error;
    EXPECT_EQ(keys->find(c.sym), c.expected) << c.layout.layout << " " << std::hex << c.sym;
  }
}

TEST(LayoutKeys, UnknownLayoutSaysSo) {
  std::string error;
  EXPECT_FALSE(LayoutKeys::create({"no-such-layout", ""}, error));
  EXPECT_NE(error.find("no-such-layout"), std::string::npos) << error;
}

}  // namespace
}  // namespace mv::linux_platform
