#include <gtest/gtest.h>

#include <sstream>

#include "app/controller.h"
#include "platform/sim/sim_platform.h"

namespace mv {
namespace {

// The tap does not own the controller it calls. Without one every event passes unchanged:
// swallowing would take the user's input away.
TEST(TapCallbackTest, PassesEverythingWithoutALiveController) {
  std::ostringstream trace;
  sim::SimPlatform platform(trace);
  Event press;
  press.type = event_type::kOtherMouseDown;
  press.buttonNumber = 2;
  EXPECT_EQ(tapCallback(press.type, &press, nullptr), &press);

  auto controller = Controller::create(platform);
  void* userInfo = controller.get();
  EXPECT_EQ(tapCallback(press.type, &press, userInfo), nullptr) << "a live controller swallows the press";
}

}  // namespace
}  // namespace mv
