// Geometry that the trace does not show: where the keys, rows and labels sit inside the panels.
#include <gtest/gtest.h>

#include <sstream>

#include "clipboard/clip_chooser.h"
#include "clipboard/clipboard_history.h"
#include "output/inserter.h"
#include "overlays/key_palette.h"
#include "platform/sim/sim_platform.h"

namespace mv {
namespace {

// Builds the key palette, single key views and the clip chooser on the simulated platform and
// compares their frames with worked-out numbers. Panel tests read the subviews' frames in order
// through keyFrames, so an index into that list stands for a particular key, button or row. Y
// grows upward inside a panel, so the top row has the largest y. The last tests check the
// chooser's age text and its hit test.
struct Fixture {
  // Declared before the platform, which takes it by reference and so has to be built after it and
  // destroyed before it.
  std::ostringstream trace;
  sim::SimPlatform platform{trace};
};

std::vector<Rect> keyFrames(const Panel& panel) {
  std::vector<Rect> frames;
  for (const auto& view : panel.contentView()->subviews()) frames.push_back(view->frame());
  return frames;
}

TEST(PaletteLayoutTest, FiveRowsOfEvenKeysWithFixedGaps) {
  Fixture f;
  auto history = ClipboardHistory::create(f.platform);
  Inserter inserter(f.platform, *history);
  KeyPalette palette(f.platform, inserter);
  std::vector<Rect> frames = keyFrames(*palette.panel);
  ASSERT_EQ(frames.size(), 31u);
  EXPECT_EQ(palette.panel->frame().size, (Size{460, 214}));
  // Rows step by 40, a 34 high key and a gap of 6; the top one ends at 204, leaving 10 of the 214
  // above it.
  const double rowY[] = {170, 130, 90, 50, 10};
  size_t k = 0;
  for (size_t row = 0; row < 5; ++row) {
    const size_t n = row == 0 ? 7 : 6;
    // The 460 wide panel less 10 of padding on each side leaves 440. Seven keys have six gaps of
    // 6, so 404 is shared; six keys have five gaps, so 410 is.
    const double w = row == 0 ? 404.0 / 7 : 410.0 / 6;
    for (size_t j = 0; j < n; ++j, ++k) {
      SCOPED_TRACE(palette.rows[row][j].title);
      EXPECT_NEAR(frames[k].origin.x, 10 + (w + 6) * static_cast<double>(j), 1e-9);
      EXPECT_EQ(frames[k].origin.y, rowY[row]);
      EXPECT_NEAR(frames[k].size.width, w, 1e-9);
      EXPECT_EQ(frames[k].size.height, 34);
    }
  }
  // The last key of every row ends at the right padding.
  EXPECT_NEAR(frames[6].maxX(), 450, 1e-9);
  EXPECT_NEAR(frames[30].maxX(), 450, 1e-9);
}

// The caption is centred vertically: (34 - 16) / 2 = 9 and (30 - 16) / 2 = 7. The side inset is 2
// when centred and 10 when left-aligned.
TEST(KeyViewTest, CaptionIsSixteenHighAndInsetByAlignment) {
  Fixture f;
  auto centred = KeyView::create(f.platform, "Esc", Rect{{0, 0}, {60, 34}}, TextAlignment::kCenter);
  auto left = KeyView::create(f.platform, "row", Rect{{0, 0}, {404, 30}}, TextAlignment::kLeft);
  EXPECT_EQ(centred->label->frame(), (Rect{{2, 9}, {56, 16}}));
  EXPECT_EQ(left->label->frame(), (Rect{{10, 7}, {384, 16}}));
  EXPECT_EQ(centred->view->layerBackgroundColor(), Color::white(0.1));
}

// Height is 40 plus 34 per entry, so 2 entries give 108. The first row sits at height - 66, and
// the last stays at 8 whatever the count.
struct ChooserCase {
  size_t entries;
  double height;
  double firstRowY;
  double lastRowY;
};

void PrintTo(const ChooserCase& c, std::ostream* os) { *os << c.entries << " entries"; }

class ChooserLayoutTest : public testing::TestWithParam<ChooserCase> {};

TEST_P(ChooserLayoutTest, RowsHangBelowTheHeader) {
  Fixture f;
  ClipChooser chooser(f.platform);
  // The entries are identical, down to their keys, and each still gets its own row.
  std::vector<ClipboardHistory::Entry> entries(GetParam().entries, ClipboardHistory::Entry{{}, "Item", ClipKey(ClipKey::Kind::kOther, makeBytes("1")), 0});
  chooser.show(entries);
  const double h = GetParam().height;
  auto& panel = *f.platform.windowSystem.panels().back();
  EXPECT_EQ(panel.frame().size, (Size{420, h}));
  std::vector<Rect> frames = keyFrames(panel);
  // Title, close and clear come before the rows, so the first row is at index 3.
  ASSERT_EQ(frames.size(), 3 + GetParam().entries);
  EXPECT_EQ(frames[0], (Rect{{12, h - 28}, {250, 16}})) << "title";
  EXPECT_EQ(frames[1], (Rect{{384, h - 32}, {28, 24}})) << "close";
  EXPECT_EQ(frames[2], (Rect{{306, h - 32}, {72, 24}})) << "clear";
  EXPECT_EQ(frames[3], (Rect{{8, GetParam().firstRowY}, {404, 30}}));
  EXPECT_EQ(frames.back().origin.y, GetParam().lastRowY);
}

INSTANTIATE_TEST_SUITE_P(Counts, ChooserLayoutTest,
                         testing::Values(ChooserCase{2, 108, 42, 8}, ChooserCase{15, 550, 484, 8},
                                         ChooserCase{1, 74, 8, 8}));

TEST(ChooserTest, AgesCountWholeMinutes) {
  struct {
    double seconds;
    const char* age;
  } cases[] = {{0, "just now"}, {59.9, "just now"}, {60, "1m ago"}, {119, "1m ago"},
               {125, "2m ago"}, {1799, "29m ago"}, {1800, "30m ago"}, {-30, "just now"}};
  // The entry's time comes first and the current time second; -30 is an entry dated after now.
  for (const auto& c : cases) EXPECT_EQ(ClipChooser::age(1000, 1000 + c.seconds), c.age) << c.seconds;
}

TEST(ChooserTest, HitTestFlipsEventCoordinatesAtThePrimaryScreensHeight) {
  Fixture f;
  f.platform.screenList.list = {Screen{Rect{{0, 0}, {1600, 1000}}, Rect{{0, 0}, {1600, 1000}}}};
  f.platform.screenList.pointer = {300, 500};  // screen point (300, 500)
  ClipChooser chooser(f.platform);
  chooser.show({ClipboardHistory::Entry{{}, "a", ClipKey(ClipKey::Kind::kText, makeBytes("a")), 0},
                ClipboardHistory::Entry{{}, "b", ClipKey(ClipKey::Kind::kText, makeBytes("b")), 0}});
  // Panel: x 90…510, y 376…484 in screen coordinates (centred, 16 below the pointer).
  EXPECT_TRUE(chooser.contains({300, 1000 - 400}));
  // Event y 623.5 flips to 376.5, just above the bottom edge, and x 90 is the left edge, which
  // counts as inside.
  EXPECT_TRUE(chooser.contains({90, 1000 - 376.5}));
  EXPECT_FALSE(chooser.contains({510, 1000 - 400})) << "the right edge is outside";
  EXPECT_FALSE(chooser.contains({300, 1000 - 300}));
  f.platform.screenList.list.clear();
  // The same point hit while the screen was listed; without a primary screen there is no height to
  // flip by.
  EXPECT_FALSE(chooser.contains({300, 600})) << "no screen, no hit";
}

}  // namespace
}  // namespace mv
