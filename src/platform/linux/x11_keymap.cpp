/*
 * Finds or makes a keycode for each keysym to be typed. reload reads the server's mapping and
 * divides it into the layout's keys and spare keycodes; prepare answers from the layout where
 * allowed and otherwise binds spares, reusing the least recently used ones. writeSpares sends
 * changed bindings to the server, and restore and the destructor clear them. The spares' bound and
 * lastUsed fields tie these steps together. The caller must send the keys of one prepare call
 * before the next, which may rebind the same keycodes.
 */
#include "platform/linux/x11_keymap.h"

#include <X11/keysym.h>

#include <algorithm>
#include <memory>
#include <thread>

namespace mv::linux_platform {

namespace {
constexpr int kColumns = 2;  // what we bind: the same keysym unshifted and shifted
}  // namespace

X11Keymap::X11Keymap(X11Session& session) : session_(session) { reload(); }

X11Keymap::~X11Keymap() {
  session_.setOwnKeycodes({});
  // If no spare was ever written, the server's mapping is left untouched.
  if (!inUse_) return;
  std::vector<Spare*> all;
  std::chrono::steady_clock::time_point lastTyped{};
  for (Spare& spare : spares_) {
    lastTyped = std::max(lastTyped, spare.lastUsed);
    // Clearing every binding and passing true for leaving makes writeSpares put NoSymbol on all
    // spares, including those that held only the placeholder.
    spare.bound = NoSymbol;
    all.push_back(&spare);
  }
  if (!all.empty()) writeSpares(all, lastTyped, true);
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

  // The old list tells our own bindings from the layout's. Without it, a bound spare would be
  // taken for a layout key and never be reused or cleared. Pointers to earlier spares do not
  // survive a reload.
  const std::vector<Spare> before = std::move(spares_);
  spares_.clear();
  layout_.clear();
  std::vector<int> own;
  for (int code = minCode; map && code <= maxCode; ++code) {
    const KeySym* syms = map.get() + static_cast<ptrdiff_t>(code - minCode) * perCode;
    // VoidSymbol is what an unused spare keycode holds while some agent runs.
    const bool empty = std::all_of(syms, syms + perCode, [](KeySym s) { return s == NoSymbol || s == XK_VoidSymbol; });
    auto previous = std::find_if(before.begin(), before.end(),
                                 [&](const Spare& s) { return s.code == code && s.bound != NoSymbol; });
    // A keycode stays ours only while the server shows just what was written: the bound keysym in
    // the first two columns and nothing beyond. If another client has changed it, it counts as
    // part of the layout.
    const bool ours = previous != before.end() && perCode >= kColumns && syms[0] == previous->bound &&
                      syms[1] == previous->bound &&
                      std::all_of(syms + kColumns, syms + perCode, [](KeySym s) { return s == NoSymbol; });
    const bool modifier = std::find(modifierKeys.begin(), modifierKeys.end(), code) != modifierKeys.end();
    // A modifier keycode is no spare even when it has no keysym, since pressing it would change
    // the modifier state.
    if ((empty || ours) && !modifier) {
      spares_.push_back(ours ? *previous : Spare{static_cast<KeyCode>(code)});
      own.push_back(code);
      continue;
    }
    for (int column = 0; column < std::min(perCode, kColumns); ++column) {
      // try_emplace keeps the first entry, so the lowest keycode wins, and on one keycode the
      // unshifted column wins over the shifted one.
      if (syms[column] != NoSymbol) layout_.try_emplace(syms[column], Key{static_cast<KeyCode>(code), column == 1});
    }
  }
  session_.setOwnKeycodes(std::move(own));
  // Keycodes that became spare since the last reload need the placeholder as well.
  if (inUse_) prime();
}

// Setting inUse_ tells the destructor that there is something to undo. Spares that already carry a
// binding are not rewritten.
void X11Keymap::prime() {
  inUse_ = true;
  std::vector<Spare*> unbound;
  for (Spare& spare : spares_) {
    if (spare.bound == NoSymbol) unbound.push_back(&spare);
  }
  if (!unbound.empty()) writeSpares(unbound, {});
}

X11Keymap::Spare* X11Keymap::spareFor(KeySym sym) {
  auto it = std::find_if(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.bound == sym; });
  return it == spares_.end() ? nullptr : &*it;
}

// A spare reserved by the current batch must not be rebound, or a key already prepared would type
// another symbol. Of the others, an unbound one is taken first, then the one unused for longest;
// null means that all are reserved.
X11Keymap::Spare* X11Keymap::evictionCandidate(const std::vector<Spare*>& reserved) {
  Spare* best = nullptr;
  for (Spare& spare : spares_) {
    if (std::find(reserved.begin(), reserved.end(), &spare) != reserved.end()) continue;
    if (spare.bound == NoSymbol) return &spare;
    if (!best || spare.lastUsed < best->lastUsed) best = &spare;
  }
  return best;
}

// The keys match the front of syms one to one, and there are fewer when the spares run out. With
// two spares and a, b, a, c outside the layout, three keys come back: the second a shares the
// first one's spare, and c has to wait for the next call.
std::vector<X11Keymap::Key> X11Keymap::prepare(std::span<const KeySym> syms, bool layoutKeys) {
  if (!inUse_) prime();
  std::vector<Key> keys;
  std::vector<Spare*> reserved;
  std::vector<Spare*> changed;
  std::chrono::steady_clock::time_point lastTyped{};
  for (KeySym sym : syms) {
    if (layoutKeys) {
      if (auto it = layout_.find(sym); it != layout_.end()) {
        keys.push_back(it->second);
        continue;
      }
    }
    Spare* spare = spareFor(sym);
    if (!spare) {
      spare = evictionCandidate(reserved);
      if (!spare) break;  // every spare keycode already holds a keysym of this batch
      // Only replacing an existing binding calls for a wait; filling an unbound spare does not.
      if (spare->bound != NoSymbol) lastTyped = std::max(lastTyped, spare->lastUsed);
      spare->bound = sym;
      changed.push_back(spare);
    }
    if (std::find(reserved.begin(), reserved.end(), spare) == reserved.end()) reserved.push_back(spare);
    keys.push_back(Key{spare->code, false});
  }
  if (!changed.empty()) writeSpares(changed, lastTyped);
  // The time is taken after writeSpares, which may have slept, so that the next gap counts from
  // about when these keys are sent.
  const auto now = std::chrono::steady_clock::now();
  for (Spare* spare : reserved) spare->lastUsed = now;
  return keys;
}

std::optional<KeyCode> X11Keymap::keycodeFor(KeySym sym) {
  // The result is a bare keycode with no word about Shift, so a keysym that the layout has only in
  // its shifted column gets a spare instead.
  if (auto it = layout_.find(sym); it != layout_.end() && !it->second.shift) return it->second.code;
  const KeySym one[] = {sym};
  auto keys = prepare(one, false);
  if (keys.empty()) return std::nullopt;
  return keys.front().code;
}

void X11Keymap::writeSpares(std::vector<Spare*> changed, std::chrono::steady_clock::time_point lastTyped,
                            bool leaving) {
  Display* display = session_.display();
  // Key events carry a keycode, and applications look up its symbol themselves, perhaps late.
  // Rebinding too soon could turn an earlier stroke into the new symbol. A default lastTyped is
  // the clock's epoch, which leaves nothing to wait for.
  const auto earliest = lastTyped + kRebindGap;
  if (earliest > std::chrono::steady_clock::now()) {
    // This pushes buffered key events out to the server before sleeping; otherwise they would
    // leave only after the gap, right before the rebinding.
    XSync(display, False);
    std::this_thread::sleep_until(earliest);
  }
  // Sorting brings neighbouring keycodes together, so each run takes one request: 97, 98 and 120
  // become two, one for 97 to 98 and one for 120.
  std::sort(changed.begin(), changed.end(), [](const Spare* a, const Spare* b) { return a->code < b->code; });
  for (size_t i = 0; i < changed.size();) {
    size_t end = i + 1;
    while (end < changed.size() && changed[end]->code == changed[end - 1]->code + 1) ++end;
    std::vector<KeySym> syms;
    for (size_t k = i; k < end; ++k) {
      const KeySym bound = changed[k]->bound;
      // The keysym fills both columns, so Shift does not change what the spare types.
      syms.insert(syms.end(), kColumns, bound != NoSymbol ? bound : leaving ? NoSymbol : XK_VoidSymbol);
    }
    XChangeKeyboardMapping(display, changed[i]->code, kColumns, syms.data(), static_cast<int>(end - i));
    i = end;
  }
  // The server holds the new mapping before any key press that follows.
  XSync(display, False);
}

// Bound spares go back to the placeholder, not to NoSymbol, because the keymap stays in use. The
// latest use among them sets the wait before the write.
void X11Keymap::restore() {
  std::vector<Spare*> bound;
  std::chrono::steady_clock::time_point lastTyped{};
  for (Spare& spare : spares_) {
    if (spare.bound == NoSymbol) continue;
    spare.bound = NoSymbol;
    lastTyped = std::max(lastTyped, spare.lastUsed);
    bound.push_back(&spare);
  }
  if (!bound.empty()) writeSpares(bound, lastTyped);
}

bool X11Keymap::hasBindings() const {
  return std::any_of(spares_.begin(), spares_.end(), [](const Spare& s) { return s.bound != NoSymbol; });
}

}  // namespace mv::linux_platform
