#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/x11/x11_session.h"

namespace mv::linux_platform {

// The keyboard mapping as the poster uses it to type. A keysym that the current layout types
// from its first group, unshifted or with Shift, is typed with that key; any other keysym is
// bound for the moment to a spare keycode (one the layout leaves empty) and typed from there.
// Each spare keycode holds two keysyms, one typed plain and one with Shift, while the program
// is free to press Shift itself; while the user holds a modifier, a keysym takes both levels
// of a keycode, so that the modifier changes nothing.
//
// Rebinding a keycode races with applications: each looks a key press up in the mapping it
// fetches when it handles the MappingNotify, which may be newer than the press. So spare
// keycodes rotate (least recently used first), and a keycode is never rebound or restored
// sooner than kRebindGap after it was last typed: an application that falls further behind
// than that may type a wrong character.
//
// A keycode that goes from no symbols at all to one keysym is not taken up by applications
// that have already read the mapping (their next lookups still find nothing), while every
// later rebinding is. So from the first use on, a spare keycode the program does not use holds
// VoidSymbol, which types nothing; it gets no symbol again when the keymap goes. A process that
// never types (a second agent that refuses to start) never touches the mapping.
class X11Keymap {
 public:
  static constexpr std::chrono::milliseconds kRebindGap{100};

  explicit X11Keymap(X11Session& session);
  ~X11Keymap();  // restores the spare keycodes
  X11Keymap(const X11Keymap&) = delete;
  X11Keymap& operator=(const X11Keymap&) = delete;

  struct Key {
    KeyCode code = 0;
    bool shift = false;
  };

  // Keys for a prefix of `syms` (as many as the spare keycodes can hold at once, at least one
  // when there are spare keycodes), binding what they need, in one request per run of
  // neighbouring keycodes, and waiting until the server has the new mapping. Empty when a
  // keysym can be typed neither way. `layoutKeys` false types everything from spare keycodes
  // without Shift, for when modifiers held by the user or another layout group would change
  // what the layout's keys and a key's levels type.
  std::vector<Key> prepare(std::span<const KeySym> syms, bool layoutKeys);
  // The key for one keysym (named keys of shortcuts): the layout's key, else a spare keycode.
  std::optional<KeyCode> keycodeFor(KeySym sym);

  // Puts every spare keycode bound since the last restore back to VoidSymbol (waiting out
  // kRebindGap when one was typed just now).
  void restore();
  bool hasBindings() const;
  // After a keyboard mapping change made by someone else: reads the mapping again. Bindings of
  // ours that the change left in place are kept (and restored later); the others are gone.
  void reload();

 private:
  // One level of a spare keycode. The two levels of a keycode sit side by side in slots_.
  struct Slot {
    KeyCode code;
    bool shifted = false;
    KeySym bound = NoSymbol;  // what the program bound there, NoSymbol when free
    std::chrono::steady_clock::time_point lastUsed{};
  };
  using SlotRun = std::vector<Slot*>;
  // Puts VoidSymbol on the spare keycodes that hold nothing, once in use.
  void prime();
  // The slots that type `sym` at once: one slot, or both levels of a keycode (`whole`).
  SlotRun slotsFor(KeySym sym, bool whole);
  // Free slots first, else the least recently typed; none of `reserved`.
  SlotRun evictionCandidate(const SlotRun& reserved, bool whole);
  Slot& partner(Slot& slot) { return slots_[static_cast<size_t>(&slot - slots_.data()) ^ 1]; }
  // Waits until every changed slot has rested kRebindGap since it was typed (`lastTyped`),
  // then writes the keycodes of `changed`. `leaving`: a free slot gets no symbol, not
  // VoidSymbol.
  void writeSlots(const SlotRun& changed, std::chrono::steady_clock::time_point lastTyped, bool leaving = false);

  X11Session& session_;
  std::unordered_map<KeySym, Key> layout_;
  std::vector<Slot> slots_;
  bool inUse_ = false;
};

}  // namespace mv::linux_platform
