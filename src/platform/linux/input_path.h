#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mv::linux_platform {

// Which input path the agent runs: the X server's (a passive grab, XInput 2's raw events,
// XTest), which reaches X clients only, or the kernel's (the pointer devices taken with
// EVIOCGRAB and passed on through a virtual device), which reaches every window of every
// desktop but needs the input helper that opens the devices (murmurvane-input-helper).
enum class InputPath { kX11, kKernel };

struct InputPathChoice {
  InputPath path = InputPath::kX11;
  // What the start line gives after the path: "Wayland session", "inputBackend=kernel"...
  std::string reason;
  // The stored setting's value when it names no path (then counted as "auto"); empty otherwise.
  std::string badSetting;
};

// The setting "inputBackend": "auto" (the default, also when missing or not one of the three),
// "x11" or "kernel". Automatically the kernel path runs on a Wayland session (waylandSession):
// there the X server is XWayland, which sees nothing of the native windows. `env` reads the environment
// (getenv; null for a variable that is not set).
InputPathChoice chooseInputPath(std::optional<std::string_view> setting,
                                const std::function<const char*(const char*)>& env);

// A Wayland session: XDG_SESSION_TYPE is "wayland", or WAYLAND_DISPLAY is set while
// XDG_SESSION_TYPE does not say "x11" (a compositor started from a console). The agent's X
// server is then XWayland.
bool waylandSession(const std::function<const char*(const char*)>& env);

// The line said at start: "input: kernel devices (Wayland session)", "input: X11 (X11 session)".
std::string describe(const InputPathChoice& choice);

}  // namespace mv::linux_platform
