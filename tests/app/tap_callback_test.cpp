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
  Event press = Event::mouse(EventKind::kButtonDown, {}, Button::kMiddle);
  EXPECT_EQ(tapCallback(press.kind, &press, nullptr), &press);

  auto controller = Controller::create(platform);
  void* userInfo = controller.get();
  EXPECT_EQ(tapCallback(press.kind, &press, userInfo), nullptr) << "a live controller swallows the press";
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

  platform.taps.deliver(Event::mouse(EventKind::kButtonDown, {}, Button::kMiddle));
  platform.taps.disable(EventKind::kTapStalled);
  platform.settle();
  EXPECT_EQ(trace.str(), "");
}

}  // namespace
}  // namespace mv
