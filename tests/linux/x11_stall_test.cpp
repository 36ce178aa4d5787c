// The user's input while the agent is busy or stopped. A main thread held for seconds (the
// developer build's SIGUSR2, standing in for a slow clipboard owner or a model load) must not
// hold a middle click or drag beyond the press deadline; a stopped agent (SIGSTOP) must give
// the pointer back within a second of a middle press, idle or recording, through its
// supervisor, which starts it again. Keys typed meanwhile arrive once. Chords at machine speed
// leave nothing of theirs with the application. Durations go to the test log; the bounds
// asserted are the behaviour, with room to spare.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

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

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string withoutSource(std::string line) {
  for (const std::string kind : {" xtest", " device"}) {
    if (line.size() > kind.size() && line.compare(line.size() - kind.size(), kind.size(), kind) == 0) {
      line.resize(line.size() - kind.size());
    }
  }
  return line;
}

// The target's next `count` lines, without their device kinds.
std::vector<std::string> nextLines(Process& target, size_t count, std::chrono::milliseconds timeout) {
  std::vector<std::string> got;
  const auto deadline = Clock::now() + timeout;
  while (got.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) break;
    auto line = target.readLine(left);
    if (!line) break;
    got.push_back(withoutSource(*line));
  }
  return got;
}

// The agent's supervisor: its child of that name.
pid_t supervisorOf(pid_t agent) {
  for (int i = 0; i < 100; ++i) {
    for (pid_t child : childrenOf(agent)) {
      if (processName(child) == "murmurvane-sup") return child;
    }
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

bool gone(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  do {
    // Reaped, or a zombie this process (their subreaper) reaps now.
    if (::waitpid(pid, nullptr, WNOHANG) == pid || ::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(10ms);
  } while (Clock::now() < deadline);
  return false;
}

const std::vector<std::string> kClick{"button-press 2 200 150", "button-release 2 200 150"};
const std::vector<std::string> kDrag{"button-press 2 200 150", "button-release 2 300 220"};

// --- the main thread busy

struct BusyCase {
  const char* name;
  std::vector<std::string> input;
  std::vector<std::string> expected;
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

class BusyAgentTest : public testing::TestWithParam<std::tuple<WindowManager, BusyCase>> {};

// The press waits for its verdict no longer than 0.25 s past its release, its move away or the
// hold deadline; afterwards the agent is itself again: a click replayed, a hold its own.
TEST_P(BusyAgentTest, MiddleInputReachesTheApplicationWithinTheBound) {
  const auto& [wm, c] = GetParam();
  Desktop desktop(wm);
  ASSERT_TRUE(desktop.ok()) << desktop.failure();
  desktop.writeSettings("[General]\nsounds=bool:false\nclickToFocus=bool:false\n");
  desktop.setEnv("MURMURVANE_TEST_STALL_MS", "3000");
  Process& target = desktop.startTarget();
  auto agent = desktop.startAgent();
  desktop.mouse({"move", "200", "150"});
  agent->signal(SIGUSR2);
  std::this_thread::sleep_for(200ms);
  const auto start = Clock::now();
  desktop.mouse(c.input);
  const double sent = secondsSince(start);
  EXPECT_EQ(nextLines(target, c.expected.size(), 2s), c.expected);
  const double arrived = secondsSince(start) - sent;
  std::printf("[ stall ] busy main thread, %s on %s: the application had it %.3f s after the last of the input\n",
              c.name, desktopName(wm).c_str(), arrived);
  EXPECT_LT(arrived, 1.0) << "held past the bound";
  // Past the stall nothing is left over, and the gestures are the agent's again.
  std::this_thread::sleep_for(3500ms);
  desktop.mouse({"move", "200", "150", "click", "2", "40"});
  EXPECT_EQ(nextLines(target, 2, 5s), kClick) << agent->errorOutput();
  desktop.mouse({"press", "2", "sleep", "700", "release", "2"});
  EXPECT_EQ(desktop.received(), std::vector<std::string>{}) << "a hold after the stall went to the application";
  EXPECT_FALSE(agent->wait(0ms)) << agent->errorOutput();
}

const BusyCase kBusyCases[] = {
    {"Click", {"click", "2", "40"}, kClick},
    {"Drag", {"press", "2", "glide", "300", "220", "5", "100", "release", "2"}, kDrag},
    // Held past the hold deadline while the agent cannot start a recording: the application
    // gets it, as it would have without the agent.
    {"Hold", {"press", "2", "sleep", "900", "release", "2"}, kClick},
    // Chords stay the agent's, and the pointer goes on: the left click after them arrives.
    {"Chords", {"chords", "5", "0", "click", "1"}, {"button-press 1 200 150", "button-release 1 200 150"}},
};

INSTANTIATE_TEST_SUITE_P(Stall, BusyAgentTest,
                         testing::Combine(testing::Values(WindowManager::Bare, WindowManager::Openbox),
                                          testing::ValuesIn(kBusyCases)),
                         [](const testing::TestParamInfo<BusyAgentTest::ParamType>& info) {
                           return std::string(std::get<1>(info.param).name) + "_" +
                                  desktopName(std::get<0>(info.param));
                         });

// --- the agent stopped

constexpr char kRestartLine[] =
    "murmurvane: the agent stopped answering while it held the pointer; it was ended, and it starts again\n";

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

struct StopCase {
  const char* name;
  std::vector<std::string> before;  // the user's input before the agent stops
  std::vector<std::string> after;   // and once it has been stopped for 0.6 s
  std::vector<std::string> expected;  // what the application gets of it
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StoppedAgentTest : public testing::TestWithParam<std::tuple<WindowManager, StopCase>> {};

// Stopped idle, a middle press freezes the pointer; stopped in a hold, the agent has the
// pointer grabbed. Either way the supervisor ends the agent within a second and starts it
// again in its place; keys typed while it was stopped reach the application once.
TEST_P(StoppedAgentTest, GivesThePointerBackWithinASecondAndStartsAgain) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);  // the supervisor, and the agent it becomes, are ours to reap
  const auto& [wm, c] = GetParam();
  Desktop desktop(wm);
  ASSERT_TRUE(desktop.ok()) << desktop.failure();
  desktop.writeSettings("[General]\nsounds=bool:false\nclickToFocus=bool:false\n");
  Process& target = desktop.startTarget();
  auto agent = desktop.startAgent();
  const pid_t supervisor = supervisorOf(agent->pid());
  ASSERT_GT(supervisor, 0) << "no supervisor";
  desktop.mouse({"move", "200", "150"});
  if (!c.before.empty()) desktop.mouse(c.before);
  agent->signal(SIGSTOP);
  desktop.xdotool({"type", "abc"});
  std::this_thread::sleep_for(600ms);
  const std::vector<std::string> typed{"key-press a -", "text a", "key-release a -", "key-press b -", "text b",
                                       "key-release b -", "key-press c -", "text c", "key-release c -"};
  EXPECT_EQ(nextLines(target, typed.size(), 3s), typed) << "typed while the agent was stopped";
  const auto start = Clock::now();
  desktop.mouse(c.after);
  EXPECT_EQ(nextLines(target, c.expected.size(), 3s), c.expected);
  const double took = secondsSince(start);
  std::printf("[ stall ] stopped agent, %s on %s: the application had the input %.3f s after it was made\n", c.name,
              desktopName(wm).c_str(), took);
  EXPECT_LT(took, 1.5) << "the pointer stayed held";
  EXPECT_EQ(agent->wait(2s), 128 + SIGKILL) << "the stopped agent was not ended";
  // The supervisor is the agent now: ready on the same output, with a supervisor of its own.
  EXPECT_EQ(agent->readLine(15s), "ready") << agent->errorOutput();
  EXPECT_EQ(processName(supervisor), "murmurvane");
  EXPECT_EQ(count(agent->errorOutput(), kRestartLine), 1u) << agent->errorOutput();
  EXPECT_GT(supervisorOf(supervisor), 0) << "the new agent runs without a supervisor";
  desktop.mouse({"move", "200", "150", "click", "2", "40"});
  desktop.mouse({"press", "2", "sleep", "700", "release", "2"});
  std::vector<std::string> later = desktop.received();
  std::vector<std::string> clickOnly;
  for (const auto& line : later) clickOnly.push_back(withoutSource(line));
  EXPECT_EQ(clickOnly, kClick) << "the new agent's gestures (and no key again)";
  ::kill(supervisor, SIGTERM);
  EXPECT_TRUE(gone(supervisor, 2s)) << "the new agent did not end";
}

const StopCase kStopCases[] = {
    {"Idle", {}, {"click", "2", "40"}, kClick},
    // The press kept for a hold (no audio server here: the recording's start fails, and the
    // press stays the agent's to its release): its grab goes with the agent.
    {"Holding", {"press", "2", "sleep", "700"}, {"release", "2", "click", "1"},
     {"button-release 2 200 150", "button-press 1 200 150", "button-release 1 200 150"}},
};

INSTANTIATE_TEST_SUITE_P(Stall, StoppedAgentTest,
                         testing::Combine(testing::Values(WindowManager::Bare, WindowManager::Openbox),
                                          testing::ValuesIn(kStopCases)),
                         [](const testing::TestParamInfo<StoppedAgentTest::ParamType>& info) {
                           return std::string(std::get<1>(info.param).name) + "_" +
                                  desktopName(std::get<0>(info.param));
                         });

// SIGTERM to either process ends both, a stopped agent too; an agent stopped while it holds
// nothing of the user's is left alone until then.
TEST(SupervisorTest, EndsWithTheAgentAndEndsIt) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  struct Ending {
    const char* name;
    bool toSupervisor;
    bool stopped;
  };
  const Ending endings[] = {{"SIGTERM to the agent", false, false},
                            {"SIGTERM to the supervisor", true, false},
                            {"SIGTERM to the supervisor of a stopped agent", true, true}};
  Desktop desktop;
  ASSERT_TRUE(desktop.ok()) << desktop.failure();
  desktop.writeSettings("[General]\nsounds=bool:false\n");
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    auto agent = desktop.startAgent();
    const pid_t supervisor = supervisorOf(agent->pid());
    ASSERT_GT(supervisor, 0);
    if (ending.stopped) {
      agent->signal(SIGSTOP);
      std::this_thread::sleep_for(1500ms);
      EXPECT_FALSE(agent->wait(0ms)) << "ended though it held nothing";
    }
    const auto start = Clock::now();
    ::kill(ending.toSupervisor ? supervisor : agent->pid(), SIGTERM);
    EXPECT_EQ(agent->wait(2s), 0) << agent->errorOutput();
    EXPECT_TRUE(gone(supervisor, 2s)) << "the supervisor stayed";
    std::printf("[ stall ] %s: both gone %.3f s after it\n", ending.name, secondsSince(start));
    EXPECT_EQ(agent->errorOutput().find("stopped answering"), std::string::npos) << agent->errorOutput();
  }
}

// --- chords in a burst

struct BurstCase {
  const char* name;
  int chords;
  int pauseMs;  // between the events of the burst; 0: each sent as soon as the last one is
};

void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }

class ChordBurstTest : public testing::TestWithParam<std::tuple<WindowManager, BurstCase>> {};

// Middle down, left down, left up, middle up, again and again, as fast as a machine sends them:
// each is a chord, which the application never sees a button of, and which toggles the
// palette once (shown after an odd number of them). Under openbox too: with no pause the
// palette is asked to show and hide five times within 2 ms, and 1 ms apart an order may come
// while openbox still maps or withdraws the window for the last one. A middle click and a left
// click afterwards arrive once each.
TEST_P(ChordBurstTest, LeavesNothingWithTheApplication) {
  const auto& [wm, c] = GetParam();
  Desktop desktop(wm);
  ASSERT_TRUE(desktop.ok()) << desktop.failure();
  desktop.writeSettings("[General]\nsounds=bool:false\nclickToFocus=bool:false\n");
  Process& target = desktop.startTarget();
  auto agent = desktop.startAgent();
  desktop.mouse({"move", "200", "150"});
  const auto start = Clock::now();
  desktop.mouse({"chords", std::to_string(c.chords), std::to_string(c.pauseMs)});
  const bool shown = c.chords % 2 == 1;
  if (shown) {
    EXPECT_TRUE(desktop.waitForWindow("palette")) << agent->errorOutput();
    std::printf("[ stall ] %d chords %d ms apart on %s: the palette showed %.3f s after the burst began\n", c.chords,
                c.pauseMs, desktopName(wm).c_str(), secondsSince(start));
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(desktop.received(), std::vector<std::string>{}) << agent->errorOutput();
  EXPECT_EQ(desktop.waitUntilHidden("palette", 0ms), !shown)
      << "the palette did not toggle once a chord\n" << agent->errorOutput();
  std::filesystem::create_directories(MURMURVANE_SCREENSHOT_DIR);
  desktop.screenshot(std::string(MURMURVANE_SCREENSHOT_DIR) + "/chord-burst-" + c.name + "-" + desktopName(wm) + ".png");
  desktop.mouse({"click", "2", "40"});
  EXPECT_EQ(nextLines(target, 2, 5s), kClick) << agent->errorOutput();
  desktop.mouse({"click", "1", "40"});
  EXPECT_EQ(nextLines(target, 2, 5s), (std::vector<std::string>{"button-press 1 200 150", "button-release 1 200 150"}));
  EXPECT_EQ(desktop.received(), std::vector<std::string>{}) << "once each";
  EXPECT_FALSE(agent->wait(0ms)) << agent->errorOutput();
}

const BurstCase kBurstCases[] = {
    {"One", 1, 0}, {"Five", 5, 0}, {"Twenty", 20, 0}, {"FiveQuick", 5, 1}, {"FiveSlow", 5, 3}, {"TwentySlow", 20, 3},
};

INSTANTIATE_TEST_SUITE_P(Stall, ChordBurstTest,
                         testing::Combine(testing::Values(WindowManager::Bare, WindowManager::Openbox),
                                          testing::ValuesIn(kBurstCases)),
                         [](const testing::TestParamInfo<ChordBurstTest::ParamType>& info) {
                           return std::string(std::get<1>(info.param).name) + "_" +
                                  desktopName(std::get<0>(info.param));
                         });

// A click on a palette key right behind the chord that shows the palette, sent before the
// agent has let the pointer go after the chord: the chord's left release and the click wait in
// the server's queue together. The click reaches the key, or the window beneath when the
// palette is not up yet; it is never lost. With no pause after the chord, the move to the key
// often reaches the server before the agent reads the chord's middle press: it came after the
// middle release, and the chord is still a chord, none of whose buttons the application sees.
struct ChordThenKeyCase {
  const char* name;
  int pauseMs;  // between the chord's middle release and the move to the key; 0: none
};

void PrintTo(const ChordThenKeyCase& c, std::ostream* os) { *os << c.name; }

class ChordThenKeyTest : public testing::TestWithParam<ChordThenKeyCase> {};

TEST_P(ChordThenKeyTest, TheClickRightAfterTheChordIsNeverLost) {
  const ChordThenKeyCase& c = GetParam();
  Desktop desktop;
  ASSERT_TRUE(desktop.ok()) << desktop.failure();
  desktop.writeSettings("[General]\nsounds=bool:false\n");
  desktop.startTarget();
  auto agent = desktop.startAgent();
  chord(desktop, 500, 260);
  const auto palette = desktop.waitForWindow("palette");
  ASSERT_TRUE(palette) << agent->errorOutput();
  const At home = keyCentre(*palette, "Home");
  chord(desktop, 500, 260);
  ASSERT_TRUE(desktop.waitUntilHidden("palette")) << agent->errorOutput();
  const std::string x = std::to_string(home.x), y = std::to_string(home.y);
  const std::vector<std::string> beneath{"button-press 1 " + x + " " + y, "button-release 1 " + x + " " + y};
  std::vector<std::string> input{"move", "500", "260", "press", "2", "click", "1"};
  if (c.pauseMs > 0) input.insert(input.end(), {"sleep", std::to_string(c.pauseMs)});
  input.insert(input.end(), {"release", "2", "move", x, y, "click", "1", "60"});
  int onTheKey = 0;
  for (int round = 1; round <= 10; ++round) {
    desktop.mouse(input);
    const auto got = desktop.received();
    if (got == strokeLines({}, "Home")) {
      ++onTheKey;
    } else {
      EXPECT_EQ(got, beneath) << "round " << round << ": the click went to nobody, or the chord went on\n"
                              << agent->errorOutput();
    }
    ASSERT_TRUE(desktop.waitForWindow("palette")) << "round " << round << "\n" << agent->errorOutput();
    chord(desktop, 500, 260);
    ASSERT_TRUE(desktop.waitUntilHidden("palette")) << agent->errorOutput();
  }
  std::printf("[ stall ] a click right after the chord, %s: %d of 10 on the palette's key\n", c.name, onTheKey);
  EXPECT_GT(onTheKey, 0) << "the palette never came up in time to show the case";
  EXPECT_FALSE(agent->wait(0ms)) << agent->errorOutput();
}

const ChordThenKeyCase kChordThenKeyCases[] = {{"AfterAPause", 5}, {"AtOnce", 0}};

INSTANTIATE_TEST_SUITE_P(Stall, ChordThenKeyTest, testing::ValuesIn(kChordThenKeyCases),
                         [](const testing::TestParamInfo<ChordThenKeyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mv::x11test
