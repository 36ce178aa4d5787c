#pragma once

#include <functional>

#include "platform/platform.h"

namespace mv {

// The floating board of keys that the chord toggles. Visibility only, for now: the board, its
// panel and its latches join here.
class KeyPalette {
 public:
  explicit KeyPalette(Platform& platform) : platform_(platform) {}
  KeyPalette(const KeyPalette&) = delete;
  KeyPalette& operator=(const KeyPalette&) = delete;

  void show() { visible_ = true; }
  void hide() { visible_ = false; }
  void toggle() { isVisible() ? hide() : show(); }
  bool isVisible() const { return visible_; }

  std::function<void()> onPaste;

 private:
  [[maybe_unused]] Platform& platform_;
  bool visible_ = false;
};

}  // namespace mv
