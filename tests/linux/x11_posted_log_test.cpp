#include <gtest/gtest.h>

// After gtest: Xlib's macros.
#include "platform/linux/x11_session.h"

namespace mv::linux_platform {
namespace {

using namespace std::chrono_literals;

TEST(PostedInputLogTest, EachPostMarksOneMatchingEventWhileFresh) {
  PostedInputLog log;
  const auto t = PostedInputLog::Clock::now();
  log.remember(InputKind::kButtonPress, 1, t);
  log.remember(InputKind::kButtonPress, 1, t);
  log.remember(InputKind::kButtonRelease, 2, t);
  EXPECT_FALSE(log.claim(InputKind::kButtonRelease, 1, t)) << "kind must match";
  EXPECT_FALSE(log.claim(InputKind::kButtonPress, 2, t)) << "button must match";
  EXPECT_TRUE(log.claim(InputKind::kButtonPress, 1, t + 10ms));
  EXPECT_TRUE(log.claim(InputKind::kButtonPress, 1, t + 10ms));
  EXPECT_FALSE(log.claim(InputKind::kButtonPress, 1, t + 10ms)) << "two posts mark two events, not three";
  EXPECT_FALSE(log.claim(InputKind::kButtonRelease, 2, t + PostedInputLog::kLifetime + 1ms))
      << "a record that outlived its echo marks nothing";
}

}  // namespace
}  // namespace mv::linux_platform
