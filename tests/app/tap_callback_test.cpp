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

// The system's tap keeps calling back with the pointer it was given. Once the controller is gone
// nothing may reach that pointer: no event and no notice that the tap was turned off.
TEST(TapCallbackTest, AControllerThatIsGoneLeavesItsTapSilent) {
  std::ostringstream trace;
  sim::SimPlatform platform(trace);
  auto controller = Controller::create(platform);
  controller->start();
  platform.settle();
  ASSERT_NE(trace.str().find("tap installed"), std::string::npos);
  controller.reset();
  trace.str("");

  Event press;
  press.type = event_type::kOtherMouseDown;
  press.buttonNumber = 2;
  platform.taps.deliver(press);
  platform.taps.disable(event_type::kTapDisabledByTimeout);
  platform.settle();
  EXPECT_EQ(trace.str(), "");
}

}  // namespace
}  // namespace mv
