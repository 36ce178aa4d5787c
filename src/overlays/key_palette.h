#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "overlays/key_view.h"
#include "platform/platform.h"

namespace mv {

class Inserter;

// The floating board of 31 keys clicked with the mouse while keyboard focus stays in another
// application. Each key posts its stroke with its own modifiers plus the latched sticky ones:
// a single click arms a modifier for the next stroke, a double click locks it.
class KeyPalette {
 public:
  struct KeyAction {
    mv::Key key;
    Modifiers modifiers;
  };
  struct ModifierAction {
    Modifiers modifiers;
  };
  struct PasteAction {};
  struct CloseAction {};
  using Action = std::variant<KeyAction, ModifierAction, PasteAction, CloseAction>;

  struct Key {
    std::string title;
    Action action;
    bool repeats;
  };

  KeyPalette(Platform& platform, Inserter& inserter);
  KeyPalette(const KeyPalette&) = delete;
  KeyPalette& operator=(const KeyPalette&) = delete;

  // Places the panel near the pointer and brings it to the front; latches are kept.
  void show();
  // Clears both latches, recolours the modifier keys and takes the panel off the screen.
  void hide();
  void toggle();
  bool isVisible() const { return panel->isVisible(); }
  // Recolours the modifier keys from the latches: locked wins over armed.
  void refreshModifiers();
  // Disables the keys whose stroke, with the latched modifiers, the focused application would
  // not take as what the key says (a terminal reading Control-Z as a control character), and
  // enables the others.
  void refreshKeys();

  std::function<void()> onPaste;
  const std::vector<std::vector<Key>> rows;
  std::shared_ptr<Panel> panel;
  std::vector<std::pair<Modifiers, std::shared_ptr<KeyView>>> modifierViews;
  Modifiers oneShot;
  Modifiers locked;
  const double width = 460;
  const double pad = 10;
  const double gap = 6;
  const double rowH = 34;

  static const std::vector<std::vector<Key>>& board();

 private:
  void keyAction(mv::Key key, Modifiers modifiers);
  void latch(Modifiers modifier, int64_t clickCount);

  Platform& platform_;
  Inserter& inserter_;
  std::vector<std::shared_ptr<KeyView>> keys_;
  std::vector<std::pair<KeyAction, std::shared_ptr<KeyView>>> strokeViews_;
  // Presses hold the palette weakly through this token; it dies with the palette.
  std::shared_ptr<KeyPalette*> self_;
};

}  // namespace mv
