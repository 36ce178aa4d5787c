#include "platform/linux/linux_coordinates.h"

#include <gtest/gtest.h>

namespace mv::linux_platform {
namespace {

// A desktop of two screens: the primary one 1440x900 right of a taller 1920x1200 one, 100 px
// lower, as Qt reports it (origin top-left of the whole desktop).
const DesktopLayout kSideBySide{Rect{{1920, 100}, {1440, 900}}, 1};

TEST(CoordinatesTest, DesktopPointsInEventAndScreenCoordinates) {
  struct Case {
    DesktopLayout layout;
    Point desktop;
    Point event;
    Point screen;
  };
  const Case cases[] = {
      {DesktopLayout{Rect{{0, 0}, {1440, 900}}, 1}, {0, 0}, {0, 0}, {0, 900}},
      {DesktopLayout{Rect{{0, 0}, {1440, 900}}, 1}, {100, 200}, {100, 200}, {100, 700}},
      {kSideBySide, {1920, 100}, {0, 0}, {0, 900}},
      {kSideBySide, {1920 + 1439, 100 + 899}, {1439, 899}, {1439, 1}},
      // On the other screen: left of and above the primary's origin.
      {kSideBySide, {10, 20}, {-1910, -80}, {-1910, 980}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eventFromDesktop(c.layout, c.desktop), c.event);
    EXPECT_EQ(screenFromDesktop(c.layout, c.desktop), c.screen);
  }
}

TEST(CoordinatesTest, ScreenRectsHaveTheirOriginAtTheBottomLeft) {
  EXPECT_EQ(screenFromDesktop(kSideBySide, kSideBySide.primary), (Rect{{0, 0}, {1440, 900}}));
  // A panel along the primary's top edge leaves a visible frame that ends below it.
  EXPECT_EQ(screenFromDesktop(kSideBySide, Rect{{1920, 125}, {1440, 875}}), (Rect{{0, 0}, {1440, 875}}));
  EXPECT_EQ(screenFromDesktop(kSideBySide, Rect{{0, 0}, {1920, 1200}}), (Rect{{-1920, -200}, {1920, 1200}}));
}

TEST(CoordinatesTest, RootPixelsAndEventPointsRoundTripAtAnyScale) {
  for (double scale : {1.0, 2.0, 1.5}) {
    const DesktopLayout layout{Rect{{1920, 100}, {1440, 900}}, scale};
    const RootPoint root{static_cast<int>(2000 * scale), static_cast<int>(150 * scale)};
    const Point event = eventFromRoot(layout, root.x, root.y);
    EXPECT_EQ(event, (Point{80, 50})) << scale;
    EXPECT_EQ(rootFromEvent(layout, event), root) << scale;
  }
}

}  // namespace
}  // namespace mv::linux_platform
