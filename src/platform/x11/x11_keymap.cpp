/*
 * Keeps a table of what the layout types and a list of slots, two per spare keycode, and lends
 * those slots to keysyms the layout lacks. reload fills both from the server; prepare looks a
 * keysym up in the layout, then among the bound slots, and last takes over the slot idle longest.
 * Every change to the server's mapping goes through writeSlots, which reads the wanted symbols
 * from the slots themselves, so callers set the bindings first and write afterwards. SlotRun holds
 * pointers into slots_, valid only until reload builds the list anew.
 */
#include "platform/x11/x11_keymap.h"

#include <X11/keysym.h>

#include <algorithm>
#include <memory>
#include <thread>

namespace mv::linux_platform {

namespace {
constexpr int kColumns = 2;  // the levels we bind: plain and with Shift
using TimePoint = std::chrono::steady_clock::time_point;
}  // namespace

X11Keymap::X11Keymap(X11Session& session) : session_(session) { reload(); }

X11Keymap::~X11Keymap() {
  session_.setOwnKeycodes({});
  if (!inUse_) return;
  SlotRun all;
  TimePoint lastTyped{};
  // Free slots are included as well: they hold VoidSymbol on the server, and leaving turns that
  // into no symbol.
  for (Slot& slot : slots_) {
    lastTyped = std::max(lastTyped, slot.lastUsed);
    slot.bound = NoSymbol;
    all.push_back(&slot);
  }
  if (!all.empty()) writeSlots(all, lastTyped, true);
}

void X11Keymap::reload() {
  Display* display = session_.display();
  int minCode = 0, maxCode = 0;
  XDisplayKeycodes(display, &minCode, &maxCode);
  int perCode = 0;
  std::unique_ptr<KeySym, int (*)(void*)> map(
      XGetKeyboardMapping(display, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode), &XFree);
  std::unique_ptr<XModifierKeymap, int (*)(XModifierKeymap*)> modifiers(XGetModifierMapping(display),
                                                                         &XFreeModifiermap);
  std::vector<KeyCode> modifierKeys;
  if (modifiers) {
    modifierKeys.assign(modifiers->modifiermap, modifiers->modifiermap + 8 * modifiers->max_keypermod);
  }

  // The old slots are kept aside to recognise bindings that survived the change, along with the
  // time each was last used.
  const std::vector<Slot> before = std::move(slots_);
  slots_.clear();
  layout_.clear();
  std::vector<int> own;
  auto isBlank = [](KeySym s) { return s == NoSymbol || s == XK_VoidSymbol; };
  for (int code = minCode; map && code <= maxCode && perCode >= kColumns; ++code) {
    const KeySym* syms = map.get() + static_cast<ptrdiff_t>(code - minCode) * perCode;
    // VoidSymbol is what a free level of a spare keycode holds while some agent runs.
    const bool empty = std::all_of(syms, syms + perCode, isBlank);
    auto previous = std::find_if(before.begin(), before.end(), [&](const Slot& s) { return s.code == code; });
    auto written = [](const Slot& s) { return s.bound != NoSymbol ? s.bound : XK_VoidSymbol; };
    // A keycode counts as still ours only if both levels read back exactly as written: with the
    // plain level bound and the shifted one free, that is the keysym, then VoidSymbol, then
    // blanks.
    const bool ours = previous != before.end() && !empty && syms[0] == written(previous[0]) &&
                      syms[1] == written(previous[1]) && std::all_of(syms + kColumns, syms + perCode, isBlank);
    // A keycode in the modifier map is never a spare, even when blank, since pressing it would
    // change the modifier state.
    const bool modifier = std::find(modifierKeys.begin(), modifierKeys.end(), code) != modifierKeys.end();
    if ((empty || ours) && !modifier) {
      // Plain comes first and shifted right after it: the step of two in slotsFor, the index flip
      // in partner and slot[1] in writeSlots depend on this order.
      for (int level = 0; level < kColumns; ++level) {
        slots_.push_back(ours ? previous[level] : Slot{static_cast<KeyCode>(code), level == 1});
      }
      own.push_back(code);
      continue;
    }
    for (int column = 0; column < kColumns; ++column) {
      // try_emplace keeps the first find, so the lowest keycode wins, and on one keycode the
      // unshifted level wins over Shift.
      if (syms[column] != NoSymbol) layout_.try_emplace(syms[column], Key{static_cast<KeyCode>(code), column == 1});
    }
  }
  session_.setOwnKeycodes(std::move(own));
  if (inUse_) prime();
}

void X11Keymap::prime() {
  inUse_ = true;
  SlotRun free;
  for (Slot& slot : slots_) {
    if (slot.bound == NoSymbol) free.push_back(&slot);
  }
  if (!free.empty()) writeSlots(free, {});
}

X11Keymap::SlotRun X11Keymap::slotsFor(KeySym sym, bool whole) {
  for (size_t i = 0; i < slots_.size(); i += 2) {
    Slot& plain = slots_[i];
    Slot& shifted = slots_[i + 1];
    if (plain.bound == sym && shifted.bound == sym) return {&plain, &shifted};
    if (whole) continue;
    if (plain.bound == sym) return {&plain};
    if (shifted.bound == sym) return {&shifted};
  }
  return {};
}

X11Keymap::SlotRun X11Keymap::evictionCandidate(const SlotRun& reserved, bool whole) {
  auto isReserved = [&](Slot& s) { return std::find(reserved.begin(), reserved.end(), &s) != reserved.end(); };
  // Free slots sort first (never typed since they were freed counts as oldest).
  auto age = [](const Slot& s) { return s.bound == NoSymbol ? TimePoint{} : s.lastUsed; };
  SlotRun best;
  TimePoint bestAge = TimePoint::max();
  for (Slot& slot : slots_) {
    if (whole && slot.shifted) continue;
    SlotRun candidate = whole ? SlotRun{&slot, &partner(slot)} : SlotRun{&slot};
    if (std::any_of(candidate.begin(), candidate.end(), [&](Slot* s) { return isReserved(*s); })) continue;
    // A whole keycode is as old as its more recently used level, so a pair with one busy level is
    // not taken early.
    TimePoint candidateAge{};
    for (Slot* s : candidate) candidateAge = std::max(candidateAge, age(*s));
    if (candidateAge < bestAge) {
      best = std::move(candidate);
      bestAge = candidateAge;
    }
  }
  return best;
}

std::vector<X11Keymap::Key> X11Keymap::prepare(std::span<const KeySym> syms, bool layoutKeys) {
  if (!inUse_) prime();
  // Shift is the program's to press only when the user holds no modifier.
  const bool whole = !layoutKeys;
  std::vector<Key> keys;
  SlotRun reserved;
  SlotRun changed;
  TimePoint lastTyped{};
  for (KeySym sym : syms) {
    if (layoutKeys) {
      if (auto it = layout_.find(sym); it != layout_.end()) {
        keys.push_back(it->second);
        continue;
      }
    }
    SlotRun slots = slotsFor(sym, whole);
    if (slots.empty()) {
      slots = evictionCandidate(reserved, whole);
      // The caller gets the keys for a prefix: with two spare keycodes, four different keysyms fit
      // one per level, but only two when each takes a whole keycode.
      if (slots.empty()) break;  // every spare keycode already serves this batch
      for (Slot* slot : slots) {
        // A free slot adds no wait, because restore already waited before it cleared the binding.
        if (slot->bound != NoSymbol) lastTyped = std::max(lastTyped, slot->lastUsed);
        slot->bound = sym;
        changed.push_back(slot);
      }
    }
    // Reserving also the slots found already bound keeps a later keysym of this batch from
    // evicting them.
    for (Slot* slot : slots) {
      if (std::find(reserved.begin(), reserved.end(), slot) == reserved.end()) reserved.push_back(slot);
    }
    // A keysym on both levels needs no Shift; one on a single level needs it only if that is the
    // shifted level.
    keys.push_back(Key{slots.front()->code, slots.size() == 1 && slots.front()->shifted});
  }
  if (!changed.empty()) writeSlots(changed, lastTyped);
  // Taken after writeSlots, which may have slept, so that the rest period does not start too
  // early.
  const auto now = std::chrono::steady_clock::now();
  for (Slot* slot : reserved) slot->lastUsed = now;
  return keys;
}

std::optional<KeyCode> X11Keymap::keycodeFor(KeySym sym) {
  // Only a keycode is returned, so a layout key that needs Shift will not do; prepare then binds
  // both levels of a spare keycode.
  if (auto it = layout_.find(sym); it != layout_.end() && !it->second.shift) return it->second.code;
  const KeySym one[] = {sym};
  auto keys = prepare(one, false);
  if (keys.empty()) return std::nullopt;
  return keys.front().code;
}

void X11Keymap::writeSlots(const SlotRun& changed, TimePoint lastTyped, bool leaving) {
  Display* display = session_.display();
  const auto earliest = lastTyped + kRebindGap;
  if (earliest > std::chrono::steady_clock::now()) {
    // Sends the requests still buffered and has the server process them before the wait, so
    // earlier key presses do not sit in the buffer through it.
    XSync(display, False);
    std::this_thread::sleep_until(earliest);
  }
  std::vector<KeyCode> codes;
  for (const Slot* slot : changed) codes.push_back(slot->code);
  std::sort(codes.begin(), codes.end());
  // Both levels of a keycode may be in the run, yet each keycode is written once, with both its
  // levels.
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  auto plainSlot = [&](KeyCode code) {
    return std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.code == code; });
  };
  auto symbol = [&](const Slot& s) { return s.bound != NoSymbol ? s.bound : leaving ? NoSymbol : XK_VoidSymbol; };
  // Keycodes 93, 97, 98 and 99 make two requests: one for 93 with two keysyms, one from 97 for
  // three keycodes with six.
  for (size_t i = 0; i < codes.size();) {
    size_t end = i + 1;
    while (end < codes.size() && codes[end] == codes[end - 1] + 1) ++end;
    std::vector<KeySym> syms;
    for (size_t k = i; k < end; ++k) {
      auto slot = plainSlot(codes[k]);
      syms.push_back(symbol(slot[0]));
      syms.push_back(symbol(slot[1]));
    }
    XChangeKeyboardMapping(display, codes[i], kColumns, syms.data(), static_cast<int>(end - i));
    i = end;
  }
  // The server holds the new mapping before any key press that follows.
  XSync(display, False);
}

void X11Keymap::restore() {
  SlotRun bound;
  TimePoint lastTyped{};
  for (Slot& slot : slots_) {
    if (slot.bound == NoSymbol) continue;
    slot.bound = NoSymbol;
    // lastUsed outlives the binding, but a free slot counts as oldest in evictionCandidate
    // whatever it says.
    lastTyped = std::max(lastTyped, slot.lastUsed);
    bound.push_back(&slot);
  }
  if (!bound.empty()) writeSlots(bound, lastTyped);
}

bool X11Keymap::hasBindings() const {
  return std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.bound != NoSymbol; });
}

}  // namespace mv::linux_platform
