#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace mv::linux_platform {

// The typing keyboard's name. It carries the prefix of the agent's own devices
// (evdev::kVirtualNamePrefix), so that the agent's kernel input leaves it alone, in this agent
// and in any other: taken as the user's keyboard, what it types would come back to the agent as
// the user's keys, an Esc from the palette among them.
inline constexpr char kTypingKeyboardName[] = "murmurvane virtual typing keyboard";

// The agent's typing keyboard in the kernel (uinput, kTypingKeyboardName), which the input
// helper makes and types on for it (see createHelperKeyboard), for typing where the compositor
// offers no virtual keyboard: the compositor reads it like any keyboard, with the session's
// layout. The function sends one kernel key code down or up, as one frame; keys it holds when
// the agent goes are released by the device's removal, as the agent's connection closes. Null,
// with `error` naming the path and the reason, when /dev/uinput cannot be opened.
std::function<void(uint32_t code, bool down)> createUinputKeyboard(std::string& error);

}  // namespace mv::linux_platform
