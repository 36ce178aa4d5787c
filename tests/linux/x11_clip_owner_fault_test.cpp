// The agent beside a clipboard owner no reader can trust: one that trickles its copy, one that
// never answers, one that sends a gigabyte, one that changes its copy every few milliseconds.
// With it running, middle clicks and drags reach the application at once, a dictation's words
// arrive (typed, when the user's clip cannot be read whole to be given back), nothing that did
// not arrive whole enters the history, the agent's memory stays within the clip caps, and the
// owner keeps its clipboard.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "x11_desktop.h"

namespace mv::x11test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The resident memory of a process, in MiB (VmRSS); -1 when it cannot be read.
long residentMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  }
  return -1;
}

struct OwnerCase {
  const char* name;
  std::vector<std::string> flags;
  bool churns = false;  // its copies are whole, each replaced in milliseconds
};

void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }

const OwnerCase kOwners[] = {
    {"TricklingIncrementally", {"--slow-incr"}},
    {"NeverAnswering", {"--never-answer"}},
    {"AGigabyteAtFullSpeed", {"--huge", "1000000000", "--understate"}},
    {"ChangingEveryFiveMilliseconds", {"--churn", "5"}, true},
};

class HostileOwnerTest : public testing::TestWithParam<OwnerCase> {};

TEST_P(HostileOwnerTest, InputAndTheHistoryGoOnAndNothingPartialIsKept) {
  const OwnerCase& c = GetParam();
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  desktop.writeSettings("[General]\nsounds=bool:false\n");
  desktop.startTarget();
  auto agent = desktop.startAgent();
  desktop.copy("first");
  std::this_thread::sleep_for(600ms);
  desktop.copy("second");
  std::this_thread::sleep_for(600ms);

  std::vector<std::string> argv{X11_CLIP_OWNER_PATH};
  argv.insert(argv.end(), c.flags.begin(), c.flags.end());
  argv.emplace_back("hostile text");
  Process owner(argv, desktop.env());
  ASSERT_EQ(owner.readLine(5s), "ready") << owner.errorOutput();
  std::this_thread::sleep_for(300ms);  // the agent is in the middle of its read

  // Clicks and a drag while the agent reads, and after its read gave up.
  const std::vector<std::string> replayed{"button-press 2 200 150", "button-release 2 200 150"};
  double slowest = 0;
  for (int i = 0; i < 4; ++i) {
    const auto start = Clock::now();
    desktop.mouse({"move", "200", "150", "click", "2", "40"});
    EXPECT_EQ(desktop.received(), replayed) << "click " << i + 1 << "\n" << agent->errorOutput();
    slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - start).count());
    std::this_thread::sleep_for(400ms);
  }
  std::printf("[ clip ] %s: the slowest middle click took %.3f s to arrive\n", c.name, slowest);
  desktop.mouse({"move", "200", "150"});
  desktop.user({"press 2", "glide 300 220 5 100", "release 2"});
  EXPECT_EQ(desktop.received(), (std::vector<std::string>{"button-press 2 200 150", "button-release 2 300 220"}));

  // A dictation's insertion, as the agent's inserter makes it: the user's clip could not be
  // read whole, so the words are typed and the owner keeps the clipboard.
  Process tool({X11_CORE_TOOL_PATH, "insert", "dictated words"}, desktop.env());
  ASSERT_EQ(tool.readLine(15s), "inserted") << tool.errorOutput();
  if (!c.churns) {
    EXPECT_EQ(typedText(desktop.received()), "dictated words");
    EXPECT_FALSE(owner.wait(0ms)) << "the owner lost the clipboard";
  }

  // Only whole copies are in the history: the user's two, and of a churning owner's copies
  // those read before the next came. The older of the user's, chosen, is what the clipboard
  // holds then.
  chord(desktop, 500, 260);
  auto palette = desktop.waitForWindow("palette");
  ASSERT_TRUE(palette) << agent->errorOutput();
  click(desktop, keyCentre(*palette, "Paste…"));
  auto chooser = desktop.waitForWindow("chooser");
  ASSERT_TRUE(chooser) << agent->errorOutput();
  const auto dir = std::filesystem::path(MURMURVANE_SCREENSHOT_DIR);
  EXPECT_TRUE(desktop.screenshot((dir / (std::string("hostile-owner-") + c.name + ".png")).string()));
  if (!c.churns) {
    EXPECT_EQ(chooser->height, chooserHeight(2)) << "a copy that never arrived whole was kept";
    click(desktop, chooserRowCentre(*chooser, 1));
    EXPECT_TRUE(desktop.waitUntilHidden("chooser"));
    EXPECT_EQ(desktop.clipboard(), "first");
  } else {
    desktop.click(100, 700);
    EXPECT_TRUE(desktop.waitUntilHidden("chooser"));
  }

  const long rss = residentMiB(agent->pid());
  std::printf("[ clip ] %s: the agent's resident memory is %ld MiB\n", c.name, rss);
  // The agent's own (Qt, fonts) and one clip being read at most, with room to spare.
  EXPECT_LT(rss, 400);
  EXPECT_FALSE(agent->wait(0ms)) << agent->errorOutput();
}

INSTANTIATE_TEST_SUITE_P(Owners, HostileOwnerTest, testing::ValuesIn(kOwners),
                         [](const testing::TestParamInfo<OwnerCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mv::x11test
