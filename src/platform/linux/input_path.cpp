/*
 * Lets the stored setting decide the input path, and asks the session's environment variables only
 * when it leaves the choice open; the cause is kept as text for describe() to show.
 */
#include "platform/linux/input_path.h"

namespace mv::linux_platform {

namespace {

// Unset and empty variables both come back as an empty view, so callers need no null check.
std::string_view variable(const std::function<const char*(const char*)>& env, const char* name) {
  const char* value = env(name);
  return value ? std::string_view(value) : std::string_view();
}

}  // namespace

InputPathChoice chooseInputPath(std::optional<std::string_view> setting,
                                const std::function<const char*(const char*)>& env) {
  InputPathChoice choice;
  if (setting == "x11" || setting == "kernel") {
    choice.path = *setting == "kernel" ? InputPath::kKernel : InputPath::kX11;
    choice.reason = "inputBackend=" + std::string(*setting);
    return choice;
  }
  // An unknown value is kept for the caller to report, then takes the same session check as
  // "auto".
  if (setting && *setting != "auto") choice.badSetting = std::string(*setting);
  const bool wayland = waylandSession(env);
  choice.path = wayland ? InputPath::kKernel : InputPath::kX11;
  choice.reason = wayland ? "Wayland session" : "X11 session";
  return choice;
}

bool waylandSession(const std::function<const char*(const char*)>& env) {
  const std::string_view session = variable(env, "XDG_SESSION_TYPE");
  // With WAYLAND_DISPLAY set, a session type of "tty" gives true and "x11" gives false.
  return session == "wayland" || (!variable(env, "WAYLAND_DISPLAY").empty() && session != "x11");
}

std::string describe(const InputPathChoice& choice) {
  return std::string(choice.path == InputPath::kKernel ? "input: kernel devices (" : "input: X11 (") + choice.reason +
         ")";
}

}  // namespace mv::linux_platform
