#include "platform/wayland/typing_keymap.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <string>
#include <vector>

namespace mv::linux_platform {
namespace {

// The keymap as a client compiles it (xkbcommon, with the system's XKB data for the types).
struct Compiled {
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context{xkb_context_new(XKB_CONTEXT_NO_FLAGS),
                                                                      &xkb_context_unref};
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap{nullptr, &xkb_keymap_unref};

  explicit Compiled(const TypingKeymap& typing) {
    keymap.reset(xkb_keymap_new_from_string(context.get(), typing.text().c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                            XKB_KEYMAP_COMPILE_NO_FLAGS));
  }
  // The one keysym of a kernel key code's first level; 0 for none or more than one.
  xkb_keysym_t symAt(uint32_t code) const {
    const xkb_keysym_t* syms = nullptr;
    const int count = xkb_keymap_key_get_syms_by_level(keymap.get(), code + 8, 0, 0, &syms);
    return count == 1 ? syms[0] : 0;
  }
};

std::vector<KeySymbol> keysymsOf(const std::u32string& text) {
  std::vector<KeySymbol> syms;
  for (char32_t c : text) syms.push_back(*keysymForCodePoint(c));
  return syms;
}

// Every character of a text gets a key whose only keysym is its own, however the text mixes
// named keys, Latin-1, other scripts, emoji and line breaks.
TEST(TypingKeymap, EveryCharacterTypesItsOwnKeysym) {
  const std::u32string texts[] = {
      U"hello world",
      U"héllo мир 👍",
      U"Tab\tand\nlines",
      U"AaBb 0123 !@#$%^&*()_+{}|:\"<>?~`-=[]\\;',./",
      U"日本語のテキスト 한국어 עברית",
  };
  for (const std::u32string& text : texts) {
    TypingKeymap typing;
    const auto syms = keysymsOf(text);
    EXPECT_EQ(typing.prepare(syms), syms.size());
    const Compiled compiled(typing);
    ASSERT_NE(compiled.keymap, nullptr) << typing.text();
    for (KeySymbol sym : syms) {
      const auto code = typing.codeFor(sym);
      ASSERT_TRUE(code) << std::hex << sym;
      EXPECT_LT(*code + 8, 256u) << "XWayland's clients cannot take key codes beyond 255";
      EXPECT_EQ(compiled.symAt(*code), sym) << std::hex << sym;
    }
  }
}

// Applications that read key codes find the named keys where a PC keyboard has them.
TEST(TypingKeymap, NamedKeysKeepTheirPcPlaces) {
  const struct {
    KeySymbol sym;
    uint32_t code;
  } cases[] = {{'a', 30}, {'v', 47}, {'0', 11}, {' ', 57}, {0xff0d, 28}, {0xff09, 15}, {0xff51, 105},
               {0xff63, 110}, {0xffe3, 29}, {0xffe1, 42}, {0xffe9, 56}, {0xffeb, 125}};
  TypingKeymap typing;
  const Compiled compiled(typing);
  ASSERT_NE(compiled.keymap, nullptr);
  for (const auto& c : cases) {
    EXPECT_EQ(typing.codeFor(c.sym), c.code) << std::hex << c.sym;
    EXPECT_EQ(compiled.symAt(c.code), c.sym) << std::hex << c.sym;
  }
  EXPECT_FALSE(typing.codeFor(0x1000439)) << "no character has a key before it is prepared";
}

// Each modifier key sets the modifier whose bit the modifiers request carries for it.
TEST(TypingKeymap, ModifierKeysSetTheirMaskBits) {
  TypingKeymap typing;
  const Compiled compiled(typing);
  ASSERT_NE(compiled.keymap, nullptr);
  const struct {
    KeySymbol sym;
    const char* name;
  } cases[] = {{0xffe1, XKB_MOD_NAME_SHIFT}, {0xffe3, XKB_MOD_NAME_CTRL}, {0xffe9, XKB_MOD_NAME_ALT},
               {0xffeb, XKB_MOD_NAME_LOGO}};
  for (const auto& c : cases) {
    const uint32_t mask = typingModifierMask(c.sym);
    EXPECT_EQ(mask, 1u << xkb_keymap_mod_get_index(compiled.keymap.get(), c.name)) << c.name;
    std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(xkb_state_new(compiled.keymap.get()),
                                                                 &xkb_state_unref);
    xkb_state_update_key(state.get(), *typing.codeFor(c.sym) + 8, XKB_KEY_DOWN);
    EXPECT_EQ(xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_DEPRESSED), mask) << c.name;
  }
  EXPECT_EQ(typingModifierMask('a'), 0u);
}

// Characters keep their keys while there is room, and the keymap changes only for new ones.
TEST(TypingKeymap, KeysStayWhileThereIsRoom) {
  TypingKeymap typing;
  const unsigned first = typing.generation();
  typing.prepare(keysymsOf(U"é"));
  const auto e = typing.codeFor(0xe9);
  const unsigned withE = typing.generation();
  EXPECT_NE(withE, first);
  typing.prepare(keysymsOf(U"éa b"));
  EXPECT_EQ(typing.generation(), withE) << "nothing new: the keymap sent still types it";
  typing.prepare(keysymsOf(U"ü"));
  EXPECT_NE(typing.generation(), withE);
  EXPECT_EQ(typing.codeFor(0xe9), e);
  EXPECT_TRUE(typing.codeFor(0xfc));
}

// A text with more distinct characters than the keys hold goes in parts: each part fits one
// keymap, and the next part's keymap clears the earlier characters.
TEST(TypingKeymap, ManyCharactersGoInParts) {
  const size_t capacity = TypingKeymap::characterCapacity();
  ASSERT_GT(capacity, 150u);
  std::u32string text;
  for (char32_t c = 0x4e00; c < 0x4e00 + capacity + 20; ++c) text += c;
  text += U"a";  // a named key after the overflow still goes in the second part
  const auto syms = keysymsOf(text);
  TypingKeymap typing;
  std::span<const KeySymbol> rest(syms);
  std::vector<size_t> parts;
  while (!rest.empty()) {
    const size_t fitting = typing.prepare(rest);
    ASSERT_GT(fitting, 0u);
    const Compiled compiled(typing);
    ASSERT_NE(compiled.keymap, nullptr);
    for (KeySymbol sym : rest.first(fitting)) EXPECT_EQ(compiled.symAt(*typing.codeFor(sym)), sym);
    parts.push_back(fitting);
    rest = rest.subspan(fitting);
  }
  EXPECT_EQ(parts, (std::vector<size_t>{capacity, 21}));
  EXPECT_EQ(typing.prepare({}), 0u);
}

}  // namespace
}  // namespace mv::linux_platform
