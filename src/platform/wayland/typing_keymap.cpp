#include "platform/wayland/typing_keymap.h"

#include <array>
#include <cstdio>
#include <set>

namespace mv::linux_platform {

namespace {

struct NamedKey {
  KeySymbol sym;
  uint32_t code;  // the kernel's KEY_* code of a PC keyboard's key
};

// XK_* and KEY_* values, written out: neither the X headers nor the kernel's are needed here.
constexpr std::array kNamedKeys = {
    NamedKey{'q', 16}, NamedKey{'w', 17}, NamedKey{'e', 18}, NamedKey{'r', 19}, NamedKey{'t', 20},
    NamedKey{'y', 21}, NamedKey{'u', 22}, NamedKey{'i', 23}, NamedKey{'o', 24}, NamedKey{'p', 25},
    NamedKey{'a', 30}, NamedKey{'s', 31}, NamedKey{'d', 32}, NamedKey{'f', 33}, NamedKey{'g', 34},
    NamedKey{'h', 35}, NamedKey{'j', 36}, NamedKey{'k', 37}, NamedKey{'l', 38}, NamedKey{'z', 44},
    NamedKey{'x', 45}, NamedKey{'c', 46}, NamedKey{'v', 47}, NamedKey{'b', 48}, NamedKey{'n', 49},
    NamedKey{'m', 50}, NamedKey{'1', 2},  NamedKey{'2', 3},  NamedKey{'3', 4},  NamedKey{'4', 5},
    NamedKey{'5', 6},  NamedKey{'6', 7},  NamedKey{'7', 8},  NamedKey{'8', 9},  NamedKey{'9', 10},
    NamedKey{'0', 11}, NamedKey{' ', 57},
    NamedKey{0xff1b, 1},    // Escape
    NamedKey{0xff08, 14},   // BackSpace
    NamedKey{0xff09, 15},   // Tab
    NamedKey{0xff0d, 28},   // Return
    NamedKey{0xffe3, 29},   // Control_L
    NamedKey{0xffe1, 42},   // Shift_L
    NamedKey{0xffe9, 56},   // Alt_L
    NamedKey{0xff50, 102},  // Home
    NamedKey{0xff52, 103},  // Up
    NamedKey{0xff55, 104},  // Prior
    NamedKey{0xff51, 105},  // Left
    NamedKey{0xff53, 106},  // Right
    NamedKey{0xff57, 107},  // End
    NamedKey{0xff54, 108},  // Down
    NamedKey{0xff56, 109},  // Next
    NamedKey{0xff63, 110},  // Insert
    NamedKey{0xffff, 111},  // Delete
    NamedKey{0xffeb, 125},  // Super_L
};

constexpr uint32_t kXkbOffset = 8;
constexpr uint32_t kLastCode = 255 - kXkbOffset;

struct ModifierKey {
  KeySymbol sym;
  const char* name;  // its XKB real modifier
  uint32_t mask;
};
constexpr std::array kModifierKeys = {
    ModifierKey{0xffe1, "Shift", 1u << 0},
    ModifierKey{0xffe3, "Control", 1u << 2},
    ModifierKey{0xffe9, "Mod1", 1u << 3},
    ModifierKey{0xffeb, "Mod4", 1u << 6},
};

std::optional<uint32_t> namedCode(KeySymbol sym) {
  for (const NamedKey& key : kNamedKeys) {
    if (key.sym == sym) return key.code;
  }
  return std::nullopt;
}

// The kernel key codes left for characters, lowest first.
const std::vector<uint32_t>& freeCodes() {
  static const std::vector<uint32_t> codes = [] {
    std::set<uint32_t> named;
    for (const NamedKey& key : kNamedKeys) named.insert(key.code);
    std::vector<uint32_t> free;
    for (uint32_t code = 1; code <= kLastCode; ++code) {
      if (!named.count(code)) free.push_back(code);
    }
    return free;
  }();
  return codes;
}

std::string keyName(uint32_t code) {
  char name[8];
  std::snprintf(name, sizeof name, "<K%02X>", code + kXkbOffset);
  return name;
}

// Keysyms as numbers, never as names: 0x hex, which XKB never reads as a digit's keysym.
std::string keysymText(KeySymbol sym) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%lx", sym);
  return text;
}

}  // namespace

uint32_t typingModifierMask(KeySymbol modifierKey) {
  for (const ModifierKey& key : kModifierKeys) {
    if (key.sym == modifierKey) return key.mask;
  }
  return 0;
}

TypingKeymap::TypingKeymap() = default;

size_t TypingKeymap::characterCapacity() { return freeCodes().size(); }

std::optional<uint32_t> TypingKeymap::codeFor(KeySymbol sym) const {
  if (auto code = namedCode(sym)) return code;
  if (auto it = characters_.find(sym); it != characters_.end()) return it->second;
  return std::nullopt;
}

size_t TypingKeymap::prepare(std::span<const KeySymbol> syms) {
  size_t placed = 0;
  bool changed = false;
  for (KeySymbol sym : syms) {
    if (codeFor(sym)) {
      ++placed;
      continue;
    }
    if (characters_.size() == characterCapacity()) {
      if (placed > 0) break;  // the keys cleared would be those of this part's characters
      characters_.clear();
      codes_.clear();
    }
    // The lowest free code: codes cleared are taken again in the same order.
    for (uint32_t code : freeCodes()) {
      if (codes_.count(code)) continue;
      codes_[code] = sym;
      characters_[sym] = code;
      break;
    }
    changed = true;
    ++placed;
  }
  if (changed) ++generation_;
  return placed;
}

std::string TypingKeymap::text() const {
  std::string text = "xkb_keymap {\nxkb_keycodes \"murmurvane\" {\n  minimum = 8;\n  maximum = 255;\n";
  for (const NamedKey& key : kNamedKeys) text += "  " + keyName(key.code) + " = " + std::to_string(key.code + kXkbOffset) + ";\n";
  for (const auto& [code, sym] : codes_) text += "  " + keyName(code) + " = " + std::to_string(code + kXkbOffset) + ";\n";
  // The types and actions every XKB installation has: a modifier key sets its modifier.
  text += "};\nxkb_types \"murmurvane\" { include \"complete\" };\nxkb_compat \"murmurvane\" { include \"complete\" };\n";
  text += "xkb_symbols \"murmurvane\" {\n";
  for (const NamedKey& key : kNamedKeys) text += "  key " + keyName(key.code) + " { [ " + keysymText(key.sym) + " ] };\n";
  for (const auto& [code, sym] : codes_) text += "  key " + keyName(code) + " { [ " + keysymText(sym) + " ] };\n";
  for (const ModifierKey& key : kModifierKeys) {
    text += std::string("  modifier_map ") + key.name + " { " + keyName(*namedCode(key.sym)) + " };\n";
  }
  text += "};\n};\n";
  return text;
}

}  // namespace mv::linux_platform
