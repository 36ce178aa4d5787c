#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/x11/x11_keys.h"

namespace mv::linux_platform {

// An XKB layout by name, as the session's keyboard has it.
struct LayoutName {
  std::string layout = "us";
  std::string variant;
  // As XKB writes it: "de", "de(nodeadkeys)".
  std::string text() const { return variant.empty() ? layout : layout + "(" + variant + ")"; }
  friend bool operator==(const LayoutName&, const LayoutName&) = default;
};

// The session's layout: XKB_DEFAULT_LAYOUT and XKB_DEFAULT_VARIANT where set (as compositors
// read them), else XKBLAYOUT and XKBVARIANT of the system's keyboard file (/etc/default/keyboard,
// its text in `keyboardFile`), else "us". Of a list ("us,ru") the first, which is the layout
// a session starts in.
LayoutName sessionLayout(const std::function<const char*(const char*)>& env, std::string_view keyboardFile);

// Which keys of a layout type which keysyms: for text typed through a keyboard that has the
// session's layout, where the agent cannot send a keymap of its own. The keys are those of the
// kernel keyboard the agent types through (createUinputKeyboard): codes 1 to 255.
class LayoutKeys {
 public:
  // A key and the modifier keys held around it, as kernel key codes.
  struct Press {
    uint32_t code = 0;
    std::vector<uint32_t> modifiers;
    friend bool operator==(const Press&, const Press&) = default;
  };

  // Null, with `error` saying why, when XKB has no such layout.
  static std::unique_ptr<LayoutKeys> create(const LayoutName& name, std::string& error);

  // The press that types `sym` in the layout's first group, with the fewest modifiers; null
  // when no key of the layout types it. A character's keysym may be the named one or its code
  // point's (keysymForCodePoint): the Euro sign is found as 0x20ac and as 0x10020ac.
  std::optional<Press> find(KeySymbol sym) const;

 private:
  // Keeps the press with fewer modifiers, the first of equals.
  void add(KeySymbol sym, const Press& press);

  std::map<KeySymbol, Press> presses_;
};

}  // namespace mv::linux_platform
