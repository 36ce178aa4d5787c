#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace mv::linux_platform {

// The agent's typing keyboard, which murmurvane-input-helper makes and types on (see
// createUinputKeyboard): `key` sends one kernel key code down or up; `flush` returns once the
// helper has written every key sent before it (within a second), so that a round trip with
// the compositor after it finds them read.
struct HelperKeyboard {
  std::function<void(uint32_t code, bool down)> key;
  std::function<void()> flush;
};

// Empty, with `error` saying why, when the helper cannot be reached or cannot make the keyboard.
// Shares the agent's one connection to the helper with its kernel input
// (evdev::KernelDevices::connect).
HelperKeyboard createHelperKeyboard(std::string& error);

}  // namespace mv::linux_platform
