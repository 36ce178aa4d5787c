/*
 * Checks which input path a setting and the session's environment lead to, and the line that
 * reports the choice. Each row of kCases gives both, with a map in place of the process
 * environment, so the session the tests run in has no influence. In these rows an explicit kernel
 * or x11 wins over the session; otherwise XDG_SESSION_TYPE decides, and WAYLAND_DISPLAY counts
 * where that type is absent.
 */
#include "platform/linux/input_path.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace mv::linux_platform {
namespace {

struct Case {
  const char* name;
  std::optional<std::string_view> setting;
  std::map<std::string, std::string> env;
  InputPath path;
  const char* line;
  // The setting's text when it is not recognized: "Kernel" with a capital is handed back here, an
  // empty setting leaves this empty.
  const char* badSetting = "";
};

class InputPathTest : public testing::TestWithParam<Case> {};

TEST_P(InputPathTest, ChoosesAndSays) {
  const Case& c = GetParam();
  // Gives null for an unset name, as getenv does; the pointer stays valid because the map belongs
  // to the parameter.
  const InputPathChoice choice = chooseInputPath(c.setting, [&c](const char* name) -> const char* {
    auto found = c.env.find(name);
    return found == c.env.end() ? nullptr : found->second.c_str();
  });
  EXPECT_EQ(choice.path, c.path);
  EXPECT_EQ(describe(choice), c.line);
  EXPECT_EQ(choice.badSetting, c.badSetting);
}

const Case kCases[] = {
    {"X11Session", std::nullopt, {{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, InputPath::kX11,
     "input: X11 (X11 session)"},
    {"NoSessionTypeIsX11", std::nullopt, {{"DISPLAY", ":0"}}, InputPath::kX11, "input: X11 (X11 session)"},
    {"WaylandSession", std::nullopt, {{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "wayland"}}, InputPath::kKernel,
     "input: kernel devices (Wayland session)"},
    // A compositor started by hand from a console: no session type, its socket named.
    {"WaylandDisplayWithoutSessionType", "auto", {{"DISPLAY", ":1"}, {"WAYLAND_DISPLAY", "wayland-1"}},
     InputPath::kKernel, "input: kernel devices (Wayland session)"},
    // A nested compositor inside an X11 session: the X server is the real one.
    {"WaylandDisplayInsideAnX11Session", std::nullopt,
     {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_SESSION_TYPE", "x11"}}, InputPath::kX11,
     "input: X11 (X11 session)"},
    {"KernelChosenOnX11", "kernel", {{"XDG_SESSION_TYPE", "x11"}}, InputPath::kKernel,
     "input: kernel devices (inputBackend=kernel)"},
    {"X11ChosenOnWayland", "x11", {{"XDG_SESSION_TYPE", "wayland"}}, InputPath::kX11, "input: X11 (inputBackend=x11)"},
    {"UnknownValueCountsAsAuto", "Kernel", {{"XDG_SESSION_TYPE", "wayland"}}, InputPath::kKernel,
     "input: kernel devices (Wayland session)", "Kernel"},
    {"EmptyValueCountsAsAuto", "", {}, InputPath::kX11, "input: X11 (X11 session)", ""},
};

// These become test names, so each must be unique and without spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Sessions, InputPathTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mv::linux_platform
