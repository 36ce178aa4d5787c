#include "platform/linux/xwayland_pointer.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace mv::linux_platform {
namespace {

using Look = XWaylandPointer::Look;

struct Case {
  const char* name;
  std::vector<Look> looks;
  std::vector<bool> known;  // after each look
};

class XWaylandPointerTest : public testing::TestWithParam<Case> {};

TEST_P(XWaylandPointerTest, TellsAStalePosition) {
  const Case& c = GetParam();
  XWaylandPointer pointer;
  std::vector<bool> known;
  for (const Look& look : c.looks) known.push_back(pointer.known(look));
  EXPECT_EQ(known, c.known);
}

const Case kCases[] = {
    {"OverAnXWindowAtFirstLook", {{100, 200, true, 0}}, {true}},
    {"OnTheRootWindow", {{100, 200, false, 0}}, {false}},
    {"FollowedTheMouseOverXWindows", {{100, 200, true, 0}, {300, 250, true, 7}}, {true, true}},
    // The pointer went over a native window without ever entering an X one: the mouse moved,
    // XWayland's position did not.
    {"MouseMovedPositionStayed", {{512, 384, true, 0}, {512, 384, true, 12}}, {true, false}},
    {"StillAndUnmovedKeepsTheVerdict",
     {{512, 384, true, 0}, {512, 384, true, 12}, {512, 384, true, 12}},
     {true, false, false}},
    {"StillAndUnmovedOverAnXWindowStaysKnown", {{100, 200, true, 3}, {100, 200, true, 3}}, {true, true}},
    // Back over an X window: XWayland follows again.
    {"BackOverAnXWindow", {{512, 384, true, 0}, {512, 384, true, 12}, {600, 380, true, 20}}, {true, false, true}},
    {"LeftForTheRoot", {{100, 200, true, 0}, {140, 200, false, 9}}, {true, false}},
    // Without the kernel's count, only the window under the position tells.
    {"NoMotionCount", {{512, 384, true, std::nullopt}, {512, 384, true, std::nullopt}}, {true, true}},
};

INSTANTIATE_TEST_SUITE_P(Looks, XWaylandPointerTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mv::linux_platform
