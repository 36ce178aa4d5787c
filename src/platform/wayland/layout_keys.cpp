#include "platform/wayland/layout_keys.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>

#include "platform/linux/stderr_lines.h"

namespace mv::linux_platform {

namespace {

constexpr uint32_t kXkbOffset = 8;

// The first of a comma-separated list, without spaces around it.
std::string firstOf(std::string_view list) {
  list = list.substr(0, list.find(','));
  while (!list.empty() && list.front() == ' ') list.remove_prefix(1);
  while (!list.empty() && list.back() == ' ') list.remove_suffix(1);
  return std::string(list);
}

// A shell assignment's value in /etc/default/keyboard: NAME="value", NAME='value' or NAME=value.
std::optional<std::string> assignment(std::string_view file, std::string_view name) {
  std::optional<std::string> found;
  size_t start = 0;
  while (start < file.size()) {
    size_t end = file.find('\n', start);
    if (end == std::string_view::npos) end = file.size();
    std::string_view line = file.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.substr(0, name.size()) != name || line.substr(name.size(), 1) != "=") continue;
    std::string_view value = line.substr(name.size() + 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.remove_suffix(1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    found = std::string(value);  // the last assignment wins, as in the shell
  }
  return found;
}

// xkbcommon's messages are the library's: relayed when the user asks for those.
void relayXkbMessage(xkb_context*, xkb_log_level, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::string_view line(text);
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  relay("xkbcommon", line);
}

}  // namespace

LayoutName sessionLayout(const std::function<const char*(const char*)>& env, std::string_view keyboardFile) {
  LayoutName name;
  if (const char* layout = env("XKB_DEFAULT_LAYOUT"); layout && *layout) {
    name.layout = firstOf(layout);
    const char* variant = env("XKB_DEFAULT_VARIANT");
    name.variant = variant ? firstOf(variant) : "";
  } else if (auto layout = assignment(keyboardFile, "XKBLAYOUT"); layout && !firstOf(*layout).empty()) {
    name.layout = firstOf(*layout);
    name.variant = firstOf(assignment(keyboardFile, "XKBVARIANT").value_or(""));
  }
  if (name.layout.empty()) name = LayoutName{};
  return name;
}

std::unique_ptr<LayoutKeys> LayoutKeys::create(const LayoutName& name, std::string& error) {
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES),
                                                                     &xkb_context_unref);
  if (!context) {
    error = "xkbcommon has no context";
    return nullptr;
  }
  xkb_context_set_log_fn(context.get(), &relayXkbMessage);
  const xkb_rule_names names{"evdev", "pc105", name.layout.c_str(), name.variant.c_str(), ""};
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
      xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS), &xkb_keymap_unref);
  if (!keymap) {
    error = "XKB has no layout \"" + name.text() + "\"";
    return nullptr;
  }
  const xkb_keycode_t min = xkb_keymap_min_keycode(keymap.get());
  // Only the keys the typing keyboard has, kernel codes below 256, as a PC keyboard's: keymaps
  // put some characters on keys past them as well (the Euro sign on KEY_EURO, 435).
  const xkb_keycode_t max = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap.get()), kXkbOffset + 255);

  // The modifier keys, by the modifier each one sets alone: the keys every keyboard has
  // first (left Shift, left Control, right Alt for AltGr, left Alt, left Super), then any.
  std::vector<xkb_keycode_t> candidates;
  for (uint32_t code : {42u, 29u, 100u, 56u, 125u}) candidates.push_back(code + kXkbOffset);
  for (xkb_keycode_t key = std::max<xkb_keycode_t>(min, kXkbOffset); key <= max; ++key) candidates.push_back(key);
  std::map<xkb_mod_mask_t, uint32_t> modifierKeys;
  for (xkb_keycode_t key : candidates) {
    std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(xkb_state_new(keymap.get()), &xkb_state_unref);
    xkb_state_update_key(state.get(), key, XKB_KEY_DOWN);
    const xkb_mod_mask_t set = xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_DEPRESSED);
    if (std::popcount(set) == 1 && !modifierKeys.count(set)) modifierKeys[set] = key - kXkbOffset;
  }

  auto keys = std::unique_ptr<LayoutKeys>(new LayoutKeys);
  for (xkb_keycode_t key = min; key <= max; ++key) {
    if (key < kXkbOffset) continue;
    const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap.get(), key, 0);
    for (xkb_level_index_t level = 0; level < levels; ++level) {
      const xkb_keysym_t* syms = nullptr;
      if (xkb_keymap_key_get_syms_by_level(keymap.get(), key, 0, level, &syms) != 1) continue;
      xkb_mod_mask_t masks[8];
      const size_t count = xkb_keymap_key_get_mods_for_level(keymap.get(), key, 0, level, masks, 8);
      for (size_t i = 0; i < count; ++i) {
        // Only a mask that modifier keys can hold: Lock's level would need Caps Lock toggled.
        Press press{key - kXkbOffset, {}};
        bool holdable = true;
        for (xkb_mod_mask_t rest = masks[i]; rest && holdable; rest &= rest - 1) {
          const auto it = modifierKeys.find(rest & -rest);
          holdable = it != modifierKeys.end();
          if (holdable) press.modifiers.push_back(it->second);
        }
        if (!holdable) continue;
        keys->add(syms[0], press);
        // Text asks for a character by its code point's keysym (keysymForCodePoint), which for
        // most characters past Latin-1 is not the named one layouts use (EuroSign, Cyrillic_em).
        if (const uint32_t c = xkb_keysym_to_utf32(syms[0])) {
          if (const auto sym = keysymForCodePoint(c); sym && *sym != syms[0]) keys->add(*sym, press);
        }
      }
    }
  }
  return keys;
}

void LayoutKeys::add(KeySymbol sym, const Press& press) {
  auto [it, added] = presses_.try_emplace(sym, press);
  if (!added && press.modifiers.size() < it->second.modifiers.size()) it->second = press;
}

std::optional<LayoutKeys::Press> LayoutKeys::find(KeySymbol sym) const {
  if (auto it = presses_.find(sym); it != presses_.end()) return it->second;
  return std::nullopt;
}

}  // namespace mv::linux_platform
