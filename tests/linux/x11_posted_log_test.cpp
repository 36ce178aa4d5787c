#include <gtest/gtest.h>

// After gtest: Xlib's macros.
#include "platform/x11/x11_session.h"

namespace mv::linux_platform {
namespace {

using namespace std::chrono_literals;

constexpr int kPosting = 4;  // the posting device
constexpr int kMouse = 6;

TEST(PostedInputLogTest, EachPostMarksOneMatchingEventWhileFresh) {
  PostedInputLog log;
  log.setPostingDevice(kPosting);
  const auto t = PostedInputLog::Clock::now();
  log.remember(InputKind::kButtonPress, 1, 100, t);
  log.remember(InputKind::kButtonPress, 1, 102, t);
  log.remember(InputKind::kButtonRelease, 2, 104, t);
  EXPECT_FALSE(log.claim(InputKind::kButtonRelease, 1, kPosting, 110, t)) << "kind must match";
  EXPECT_FALSE(log.claim(InputKind::kButtonPress, 2, kPosting, 110, t)) << "button must match";
  EXPECT_TRUE(log.claim(InputKind::kButtonPress, 1, kPosting, 110, t + 10ms));
  EXPECT_TRUE(log.claim(InputKind::kButtonPress, 1, kPosting, 110, t + 10ms));
  EXPECT_FALSE(log.claim(InputKind::kButtonPress, 1, kPosting, 110, t + 10ms)) << "two posts mark two events, not three";
  EXPECT_FALSE(log.claim(InputKind::kButtonRelease, 2, kPosting, 110, t + PostedInputLog::kLifetime + 1ms))
      << "a record that outlived its echo marks nothing";
}

// A user's click that the program reads while its own post is on the way: the same button, the
// same kind, but from a mouse, or sent before the post was handled.
TEST(PostedInputLogTest, EventsOfOtherDevicesAndEventsBeforeThePostAreTheUsers) {
  PostedInputLog log;
  log.setPostingDevice(kPosting);
  const auto t = PostedInputLog::Clock::now();
  log.remember(InputKind::kButtonPress, 2, 100, t);
  EXPECT_FALSE(log.claim(InputKind::kButtonPress, 2, kMouse, 100, t)) << "a mouse's event is never the program's";
  EXPECT_FALSE(log.claim(InputKind::kButtonPress, 2, kPosting, 99, t)) << "sent before the post was handled";
  EXPECT_TRUE(log.claim(InputKind::kButtonPress, 2, kPosting, 100, t)) << "the echo is still due";

  PostedInputLog unknown;  // no posting device found: the device cannot tell
  unknown.remember(InputKind::kButtonPress, 2, 100, t);
  EXPECT_TRUE(unknown.claim(InputKind::kButtonPress, 2, kMouse, 100, t));
}

}  // namespace
}  // namespace mv::linux_platform
