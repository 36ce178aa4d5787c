// The agent's panels as a screen reader has them: the agent on a private Xvfb with a session
// bus and an accessibility bus of its own, asked through AT-SPI by tests/linux/atspi_probe.py
// (pyatspi), a client as a screen reader is one. The palette's keys are buttons named by their
// captions, the chooser's rows the items of a list, and the HUD's words a notification.
#include "x11_desktop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "overlays/key_palette.h"

namespace mv::x11test {
namespace {

using Objects = std::vector<ScreenReader::Object>;
using Event = ScreenReader::Event;

// The accessibility bus, the application (x11_target with `targetArgs`) and the agent.
struct ReadDesktop {
  explicit ReadDesktop(const std::vector<std::string>& targetArgs = {}) {
    if (!desktop.ok() || !desktop.startAccessibility()) return;
    desktop.startTarget(targetArgs);
    agent = desktop.startAgent();
  }
  bool ok() const { return desktop.ok() && agent; }

  Desktop desktop;
  std::unique_ptr<Process> agent;
  ScreenReader reader{desktop};
};

#define SKIP_WITHOUT_A_SCREEN_READER()                                             \
  if (const std::string missing = ScreenReader::unavailable(); !missing.empty()) { \
    GTEST_SKIP() << missing;                                                       \
  }

std::vector<std::string> roles(const Objects& objects) {
  std::vector<std::string> out;
  for (const auto& o : objects) out.push_back(o.role);
  return out;
}

std::vector<std::string> names(const Objects& objects, const std::string& role) {
  std::vector<std::string> out;
  for (const auto& o : objects) {
    if (o.role == role) out.push_back(o.name);
  }
  return out;
}

std::vector<std::string> faded(const Objects& objects) {
  std::vector<std::string> out;
  for (const auto& o : objects) {
    if (o.role == "push button" && !o.states.count("enabled")) out.push_back(o.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What the enabled events heard since `from` say changed: each key's last word.
std::map<std::string, bool> enabledChanges(const std::vector<Event>& heard, size_t from) {
  std::map<std::string, bool> out;
  for (size_t i = from; i < heard.size(); ++i) {
    const Event& e = heard[i];
    if (e.type.rfind("object:state-changed:enabled=", 0) == 0) out[e.name] = e.type.back() == '1';
  }
  return out;
}

// --- the palette

struct PaletteCase {
  const char* name;
  std::vector<std::string> target;  // x11_target's arguments
  std::vector<std::string> faded;   // the keys the focused application takes no stroke for
  bool controlFadesMore;            // Control latched, it would take fewer
};

void PrintTo(const PaletteCase& c, std::ostream* os) { *os << c.name; }

class ScreenReaderPaletteTest : public testing::TestWithParam<PaletteCase> {};

// The palette is a window of buttons, one for each key, named by its caption, in the board's
// order; the captions are no objects of their own. A key faded for the focused application is
// not enabled. A button's press action is a click on the key: Tab reaches the application. A
// modifier latched and released again through its action fades and brings back keys, and
// every key whose state changed says so as it changes.
TEST_P(ScreenReaderPaletteTest, KeysAreButtonsNamedByTheirCaptions) {
  SKIP_WITHOUT_A_SCREEN_READER();
  const PaletteCase& c = GetParam();
  ReadDesktop d(c.target);
  ASSERT_TRUE(d.ok()) << d.desktop.failure();
  chord(d.desktop, 500, 260);
  ASSERT_TRUE(d.desktop.waitForWindow("palette")) << d.agent->errorOutput();

  const Objects palette = d.reader.tree("palette");
  ASSERT_FALSE(palette.empty()) << d.reader.problem();
  EXPECT_EQ(palette.front().role, "frame");
  EXPECT_EQ(palette.front().name, "palette");
  std::vector<std::string> captions;
  for (const auto& row : paletteCaptions()) captions.insert(captions.end(), row.begin(), row.end());
  EXPECT_EQ(names(palette, "push button"), captions);
  std::vector<std::string> expectedRoles{"frame", "filler"};
  expectedRoles.insert(expectedRoles.end(), captions.size(), "push button");
  EXPECT_EQ(roles(palette), expectedRoles);
  EXPECT_EQ(faded(palette), c.faded);

  ASSERT_TRUE(d.reader.press("palette", "Tab")) << d.reader.problem();
  EXPECT_EQ(d.desktop.received(), strokeLines({}, "Tab", "\\x09"));

  ASSERT_TRUE(d.reader.listen()) << d.reader.problem();
  std::vector<std::string> before = faded(palette);
  for (const char* step : {"latched", "released"}) {
    SCOPED_TRACE(step);
    const size_t from = d.reader.heard().size();
    ASSERT_TRUE(d.reader.press("palette", "Ctrl")) << d.reader.problem();
    const std::vector<std::string> after = faded(d.reader.tree("palette"));
    std::map<std::string, bool> changed;
    for (const std::string& name : captions) {
      const bool was = std::binary_search(before.begin(), before.end(), name);
      const bool is = std::binary_search(after.begin(), after.end(), name);
      if (was != is) changed[name] = was;
    }
    // Where nothing changes, a second is long enough for a wrong word to come.
    d.reader.waitFor([&](const Event&) { return enabledChanges(d.reader.heard(), from) == changed; },
                     changed.empty() ? 1s : 10s);
    EXPECT_EQ(enabledChanges(d.reader.heard(), from), changed);
    EXPECT_EQ(!changed.empty(), c.controlFadesMore);
    before = after;
  }
  EXPECT_EQ(before, c.faded);
  EXPECT_EQ(d.desktop.received(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    ScreenReader, ScreenReaderPaletteTest,
    testing::Values(PaletteCase{"OverAnOrdinaryApplication", {}, {}, false},
                    // A terminal has no key for these, and with Control latched it would read
                    // more of them as control characters.
                    PaletteCase{"OverATerminal", {"--class", "xfce4-terminal"}, {"Cut", "Redo", "Save", "Undo"}, true}),
    [](const testing::TestParamInfo<PaletteCase>& info) { return info.param.name; });

// --- the chooser

// The chooser is a window holding a list whose items are its rows, newest first, each named
// after the copy it offers; its title is a label, ✕ and "Clear all" are buttons. A row's press
// action picks it: the copy goes back on the clipboard and is pasted.
TEST(ScreenReaderTest, ChooserRowsAreItemsOfAList) {
  SKIP_WITHOUT_A_SCREEN_READER();
  ReadDesktop d;
  ASSERT_TRUE(d.ok()) << d.desktop.failure();
  // The history looks at the clipboard every 0.4 s.
  d.desktop.copy("first");
  std::this_thread::sleep_for(600ms);
  d.desktop.copy("second");
  std::this_thread::sleep_for(600ms);
  chord(d.desktop, 500, 260);
  ASSERT_TRUE(d.desktop.waitForWindow("palette")) << d.agent->errorOutput();
  ASSERT_TRUE(d.reader.press("palette", "Paste…")) << d.reader.problem();
  ASSERT_TRUE(d.desktop.waitForWindow("chooser"));

  const Objects chooser = d.reader.tree("chooser");
  ASSERT_EQ(roles(chooser), (std::vector<std::string>{"frame", "list", "label", "push button", "push button",
                                                      "list item", "list item"}))
      << d.reader.problem();
  EXPECT_EQ(chooser[1].depth, 1);
  EXPECT_EQ(chooser[2].name, "Clipboard · pick one to paste");
  EXPECT_EQ(names(chooser, "push button"), (std::vector<std::string>{"✕", "Clear all"}));
  const std::vector<std::string> rows = names(chooser, "list item");
  const char* previews[] = {"second", "first"};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(chooser[5 + i].depth, 2) << rows[i];
    EXPECT_EQ(rows[i].rfind(std::to_string(i + 1) + ".  " + previews[i] + " ", 0), 0u) << rows[i];
    EXPECT_TRUE(chooser[5 + i].states.count("enabled")) << rows[i];
  }

  ASSERT_TRUE(d.reader.press("chooser", rows[1])) << d.reader.problem();
  EXPECT_TRUE(d.desktop.waitUntilHidden("chooser"));
  EXPECT_EQ(d.desktop.received(), strokeLines({"Control_L"}, "v"));
  EXPECT_EQ(d.desktop.clipboard(), "first");
}

// --- the HUD

// A hold with no audio server flashes why on the HUD: its words are a notification that shows
// with them, after saying its new name, and hides with the flash.
TEST(ScreenReaderTest, TheHudsFailureTextIsANotificationThatShows) {
  SKIP_WITHOUT_A_SCREEN_READER();
  ReadDesktop d;
  ASSERT_TRUE(d.ok()) << d.desktop.failure();
  ASSERT_TRUE(d.reader.listen()) << d.reader.problem();
  d.desktop.mouse({"move", "300", "420", "press", "2"});
  auto failure = [](const Event& e) { return e.role == "notification" && e.name.rfind("No audio server: ", 0) == 0; };
  const auto named = d.reader.waitFor(
      [&](const Event& e) { return failure(e) && e.type == "object:property-change:accessible-name"; }, 10s);
  const auto shown =
      d.reader.waitFor([&](const Event& e) { return failure(e) && e.type == "object:state-changed:showing=1"; }, 5s);
  d.desktop.mouse({"release", "2"});
  ASSERT_TRUE(named) << d.agent->errorOutput();
  EXPECT_TRUE(shown);
  // The flash lasts 2.2 s.
  EXPECT_TRUE(
      d.reader.waitFor([&](const Event& e) { return failure(e) && e.type == "object:state-changed:showing=0"; }, 10s));
}

}  // namespace
}  // namespace mv::x11test
