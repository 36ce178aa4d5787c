#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace mv::linux_platform {

// A keyboard of the agent's own in the kernel (uinput, "murmurvane typing keyboard"), for
// typing where the compositor offers no virtual keyboard: the compositor reads it like any
// keyboard, with the session's layout. The function sends one kernel key code down or up, as
// one frame; keys it holds when the agent goes are released by the device's removal. Null, with
// `error` naming the path and the reason, when /dev/uinput cannot be opened.
std::function<void(uint32_t code, bool down)> createUinputKeyboard(std::string& error);

}  // namespace mv::linux_platform
