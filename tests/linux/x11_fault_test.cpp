// The agent when what it stands on fails under it: the X server going away, another client's
// clipboard offer vanishing mid-transfer, a huge clip, the audio server dying in a recording,
// a damaged speech model and a broken audio configuration, and a flood of input. In each case
// the agent either ends cleanly or keeps answering: a short middle click is still replayed.
// Standard error holds the agent's own lines only. Durations go to the test log; they are not
// asserted.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "pulse_server.h"
#include "wav_file.h"
#include "x11_desktop.h"

namespace mv::x11test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::PulseServer;

const std::vector<std::string> kReplayedClick{"button-press 2 200 150", "button-release 2 200 150"};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A line of x11_target's without the device kind that --sources adds.
std::string withoutSource(std::string line) {
  for (const char* kind : {" xtest", " device"}) {
    const std::string k = kind;
    if (line.size() > k.size() && line.compare(line.size() - k.size(), k.size(), k) == 0) line.resize(line.size() - k.size());
  }
  return line;
}

// A short middle click at (200, 150); true once the application has received it as one click,
// from whichever device the agent hands it over through. Prints how long that took.
bool replaysAClick(Desktop& desktop, Process& target, const std::string& when,
                   const std::vector<std::string>& replay = kReplayedClick) {
  const auto start = Clock::now();
  desktop.mouse({"move", "200", "150", "click", "2", "40"});
  std::vector<std::string> got;
  while (got.size() < replay.size()) {
    auto line = target.readLine(10s);
    if (!line) break;
    got.push_back(withoutSource(*line));
  }
  std::printf("[ fault ] middle click replayed %.3f s after the click (%s)\n", secondsSince(start), when.c_str());
  EXPECT_EQ(got, replay) << when;
  return got == replay;
}

// --- the X server goes away

TEST(FaultTest, AgentEndsCleanlyWhenTheXServerGoesAway) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  desktop.writeSettings("[General]\nsounds=bool:false\n");
  auto agent = desktop.startAgent();
  std::this_thread::sleep_for(500ms);
  const std::string before = agent->errorOutput();
  ASSERT_EQ(::kill(desktop.serverPid(), SIGKILL), 0);
  const auto start = Clock::now();
  const auto status = agent->wait(10s);
  std::printf("[ fault ] agent exited %.3f s after the X server was killed\n", secondsSince(start));
  ASSERT_TRUE(status) << "the agent kept running without its X server";
  // An exit of its own, not a signal death (128 + N) nor a core dump.
  EXPECT_GE(*status, 1);
  EXPECT_LT(*status, 128) << "the agent died of a signal";
  const std::string error = agent->errorOutput(200ms).substr(before.size());
  EXPECT_EQ(error, "murmurvane: the X server went away; exiting\n") << "one line on stderr";
}

// --- the clipboard owner vanishes while the agent reads

struct VanishCase {
  const char* name;
  const char* flag;
};

void PrintTo(const VanishCase& c, std::ostream* os) { *os << c.name; }

class VanishingOwnerTest : public testing::TestWithParam<VanishCase> {};

TEST_P(VanishingOwnerTest, AgentKeepsAnswering) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  desktop.writeSettings("[General]\nsounds=bool:false\n");
  Process& target = desktop.startTarget();
  auto agent = desktop.startAgent();
  // Gone at the agent's next poll, in the middle of its transfer.
  Process owner({X11_CLIP_OWNER_PATH, GetParam().flag, "gone before it is read"}, desktop.env());
  ASSERT_EQ(owner.readLine(5s), "ready");
  const auto start = Clock::now();
  EXPECT_EQ(owner.readLine(5s), "vanished") << "the agent never read the offer";
  std::printf("[ fault ] owner vanished %.3f s after its copy\n", secondsSince(start));
  EXPECT_TRUE(owner.wait(5s));
  EXPECT_FALSE(agent->wait(0ms)) << agent->errorOutput();
  replaysAClick(desktop, target, "right after the offer vanished");
  // The history still takes a copy that stays.
  desktop.copy("a copy that stays");
  replaysAClick(desktop, target, "after a good copy");
  EXPECT_FALSE(agent->wait(0ms)) << agent->errorOutput();
}

INSTANTIATE_TEST_SUITE_P(Fault, VanishingOwnerTest,
                         testing::Values(VanishCase{"AtTheTargetList", "--vanish-at-targets"},
                                         VanishCase{"AtTheData", "--vanish-at-data"}),
                         [](const testing::TestParamInfo<VanishCase>& info) { return info.param.name; });

// --- a huge clip

TEST(FaultTest, AgentKeepsAnsweringWithAHugeImageOnTheClipboard) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  desktop.writeSettings("[General]\nsounds=bool:false\n");
  Process& target = desktop.startTarget();
  auto agent = desktop.startAgent();
  const std::string file = desktop.home() + "/huge.png";
  {
    std::mt19937_64 random(7);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    std::ofstream out(file, std::ios::binary);
    for (int mib = 0; mib < 50; ++mib) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  const auto start = Clock::now();
  ASSERT_EQ(run({"xclip", "-selection", "clipboard", "-t", "image/png", "-i", file}, desktop.env()), 0);
  // Clicks one after another through the agent's read (its poll comes within 0.4 s, the read
  // takes about half a second) and after it: the slowest answer is the read's cost.
  double slowest = 0;
  for (int i = 0; i < 12; ++i) {
    const auto click = Clock::now();
    replaysAClick(desktop, target, "huge clip, click " + std::to_string(i + 1) + " at " +
                                       std::to_string(secondsSince(start)) + " s");
    slowest = std::max(slowest, secondsSince(click));
  }
  std::printf("[ fault ] the slowest click during the huge clip took %.3f s\n", slowest);
  EXPECT_FALSE(agent->wait(0ms)) << agent->errorOutput();
}

// --- the audio server dies in a recording

TEST(FaultTest, RecordingEndsWhenTheAudioServerDiesAndTheNextOneWorksAfterItsRestart) {
  // The fifo's reader goes with the daemon; a write then must fail, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  const std::string phrase = "please open the door and turn on the light";
  std::vector<char> pcm = testing_support::spokenPcm("slt", phrase, desktop.home());
  ASSERT_FALSE(pcm.empty()) << "flite could not speak the phrase";
  PulseServer server(PulseServer::Setup{});
  ASSERT_TRUE(server.ready()) << server.log();
  desktop.setEnv("PULSE_SERVER", server.address());
  desktop.writeSettings("[General]\nclickToFocus=bool:false\nsounds=bool:false\ninsertMode=string:type\n");
  Process& target = desktop.startTarget();
  auto agent = desktop.startAgent();
  std::this_thread::sleep_for(1500ms);  // the model loads

  desktop.mouse({"move", "200", "150", "press", "2"});
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(desktop.waitForWindow("hud")) << "no recording started" << agent->errorOutput();
  std::atomic<bool> stop{false};
  std::thread microphone([&] { testing_support::writePaced(server.fifo(), pcm, 32000, stop); });
  std::this_thread::sleep_for(1500ms);  // part of the phrase is in
  server.kill();
  const auto killed = Clock::now();
  stop = true;
  microphone.join();
  std::this_thread::sleep_for(500ms);
  desktop.mouse({"release", "2"});
  EXPECT_TRUE(desktop.waitUntilHidden("hud", 10s)) << "the HUD stays after the audio server died";
  std::printf("[ fault ] HUD gone %.3f s after the audio server was killed\n", secondsSince(killed));
  std::this_thread::sleep_for(1500ms);
  const auto first = desktop.received();
  std::printf("[ fault ] typed after the daemon died: \"%s\"\n", typedText(first).c_str());
  EXPECT_FALSE(agent->wait(0ms)) << agent->errorOutput();
  replaysAClick(desktop, target, "after the audio server died");

  ASSERT_TRUE(server.restart()) << server.log();
  desktop.mouse({"move", "200", "150", "press", "2"});
  std::this_thread::sleep_for(600ms);
  stop = false;
  ASSERT_TRUE(testing_support::writePaced(server.fifo(), pcm, 32000, stop));
  desktop.mouse({"release", "2"});
  std::this_thread::sleep_for(1500ms);
  const std::string second = typedText(desktop.received());
  std::printf("[ fault ] typed after the restart: \"%s\"\n", second.c_str());
  EXPECT_NE(second.find("door"), std::string::npos) << "heard \"" << second << "\"" << agent->errorOutput();
  // The client library's complaints about the lost server stay out of the user's way.
  const std::string error = agent->errorOutput(300ms);
  EXPECT_EQ(strayErrorLines(error), std::vector<std::string>{}) << error;
  EXPECT_EQ(error.find("PulseAudio"), std::string::npos) << error;
}

// --- what the libraries say

// The libraries underneath complain, each in its own way, quoting raw bytes and terminal
// controls: pocketsphinx about a damaged model (the default one, en-GB here, loaded at start),
// the PulseAudio client library about its configuration file (at a recording's start: dictation
// runs in the system's en-US), Qt about a style it lacks. Standard error holds the agent's lines
// only, each printable; the one about the model names its folder and what to do. The libraries'
// lines come, marked with their names and escaped, only with --verbose.
struct LibraryCase {
  const char* name;
  bool verbose;
};

void PrintTo(const LibraryCase& c, std::ostream* os) { *os << c.name; }

class LibraryMessagesTest : public testing::TestWithParam<LibraryCase> {};

TEST_P(LibraryMessagesTest, ReachStandardErrorOnlyAsTheAgentsLines) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  // Only what the model folder must hold, every file of it garbage: the model definition,
  // read first, in another encoding with a colour change in it.
  const std::string model = desktop.home() + "/data/murmurvane/models/en-GB";
  std::filesystem::create_directories(model + "/acoustic");
  for (const char* file : {"acoustic/means", "acoustic/variances", "acoustic/transition_matrices", "acoustic/sendump",
                           "language.lm.bin", "pronunciation.dict"}) {
    std::ofstream(model + "/" + file) << "damaged\n";
  }
  std::ofstream(model + "/acoustic/mdef") << "c\xFF\xFE" "BF2\x01\x1B[31m junk\n";
  const std::string config = desktop.home() + "/client.conf";
  std::ofstream(config) << "bogus\xFF\x1B = 1\n";
  desktop.setEnv("LANG", "en_GB.UTF-8");
  desktop.setEnv("PULSE_CLIENTCONFIG", config);
  desktop.setEnv("QT_STYLE_OVERRIDE", "no-such-style");
  desktop.writeSettings("[General]\nlocaleID=string:en-US\nsounds=bool:false\nclickToFocus=bool:false\n");
  desktop.startTarget();
  auto agent = desktop.startAgent(GetParam().verbose ? std::vector<std::string>{"--verbose"} : std::vector<std::string>{});
  const std::string damaged = "murmurvane: the speech model for en-GB in " + model + " cannot be loaded";
  for (int i = 0; i < 300 && agent->errorOutput().find(damaged) == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  // The hold opens the audio library's connection, and fails: no audio server runs.
  desktop.mouse({"move", "200", "150", "press", "2"});
  EXPECT_TRUE(desktop.waitForWindow("hud")) << "no recording started";
  desktop.mouse({"release", "2"});
  EXPECT_TRUE(desktop.waitUntilHidden("hud", 15s));
  EXPECT_EQ(desktop.received(), std::vector<std::string>{});

  const std::string error = agent->errorOutput(300ms);
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = error.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(error.substr(start, end - start));
  }
  auto count = [&](const std::string& prefix, const std::string& part = {}) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.rfind(prefix, 0) == 0 && line.find(part) != std::string::npos;
    });
  };
  EXPECT_EQ(strayErrorLines(error), std::vector<std::string>{}) << error;
  EXPECT_EQ(count(damaged, "replace that folder with a complete model"), 1) << error;
  const long library = GetParam().verbose ? 1 : 0;
  EXPECT_EQ(count("murmurvane: pocketsphinx: Version error: Expecing 0.3, but read c\\xFF\\xFEBF2\\x01\\x1B[31m"),
            library)
      << error;
  EXPECT_EQ(count("murmurvane: PulseAudio: [" + config + ":1] Unknown lvalue 'bogus\\xFF\\x1B'"), library) << error;
  EXPECT_EQ(count("murmurvane: Qt: ", "no-such-style"), library) << error;
  if (!GetParam().verbose) {
    for (const char* name : {"pocketsphinx", "PulseAudio", "Qt", "X server"}) {
      EXPECT_EQ(count("murmurvane: " + std::string(name) + ": "), 0) << error;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fault, LibraryMessagesTest,
                         testing::Values(LibraryCase{"Quiet", false}, LibraryCase{"Verbose", true}),
                         [](const testing::TestParamInfo<LibraryCase>& info) { return info.param.name; });

// --- a flood of input

// Clicks from a pointer device of their own, as a physical mouse sends them (the XTEST device
// that xdotool shares with the agent would drop a replay that lands while one of its own
// presses is down). Every click must reach the application exactly once, whether the agent
// hands it over as the mouse's own or replays it through its own device. Each case also runs
// without the agent: what the application makes of the flood alone. On a bare desktop only:
// openbox and xfwm4 hold every click on an application's frame in a grab of their own until
// they have looked at it, and without the agent a few clicks in 10 000 go missing there at 250
// a second and more (hundreds at full rate), and now and then one at 100 a second on a loaded
// machine. Short clicks under them are counted by the application tests.
struct FloodCase {
  const char* name;
  int button;
  int clicks;
  int rate;  // clicks a second; 0: each as soon as the last one is taken
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class FloodTest : public testing::TestWithParam<std::tuple<WindowManager, FloodCase, bool>> {};

TEST_P(FloodTest, EveryClickArrivesExactlyOnce) {
  const auto& [wm, c, withAgent] = GetParam();
  Desktop desktop(wm);
  ASSERT_TRUE(desktop.ok()) << desktop.failure();
  desktop.writeSettings("[General]\nsounds=bool:false\n");
  Process& target = desktop.startTarget({"--sources"});
  std::unique_ptr<Process> agent = withAgent ? desktop.startAgent() : nullptr;
  auto agentSays = [&] { return agent ? agent->errorOutput() : std::string(); };
  desktop.mouse({"move", "200", "150"});
  const auto start = Clock::now();
  desktop.mouse({"flood", std::to_string(c.button), std::to_string(c.clicks), std::to_string(c.rate)});
  std::printf("[ fault ] the mouse sent %d clicks in %.3f s\n", c.clicks, secondsSince(start));
  const std::string at = " " + std::to_string(c.button) + " 200 150";
  const std::string press = "button-press" + at;
  const std::string release = "button-release" + at;
  int presses = 0, releases = 0;
  std::vector<std::string> other;
  while (presses < c.clicks || releases < c.clicks) {
    auto line = target.readLine(20s);
    if (!line) break;
    line = withoutSource(*line);
    if (*line == press) {
      ++presses;
    } else if (*line == release) {
      ++releases;
    } else {
      other.push_back(*line);
    }
  }
  std::printf("[ fault ] the application had %d clicks %.3f s after the flood began\n", std::min(presses, releases),
              secondsSince(start));
  EXPECT_EQ(presses, c.clicks) << agentSays();
  EXPECT_EQ(releases, c.clicks);
  EXPECT_EQ(other.size(), 0u) << "first: " << (other.empty() ? "" : other.front());
  EXPECT_EQ(desktop.received(), std::vector<std::string>{}) << "nothing more than the clicks";
  replaysAClick(desktop, target, "after the flood");
  if (agent) {
    EXPECT_FALSE(agent->wait(0ms)) << agent->errorOutput();
  }
}

std::string floodName(const testing::TestParamInfo<FloodTest::ParamType>& info) {
  return std::string(std::get<1>(info.param).name) + (std::get<2>(info.param) ? "_WithTheAgent_" : "_WithoutTheAgent_") +
         desktopName(std::get<0>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Fault, FloodTest,
                         testing::Combine(testing::Values(WindowManager::Bare),
                                          testing::Values(FloodCase{"LeftClicks", 1, 10000, 0},
                                                          FloodCase{"MiddleClicks", 2, 10000, 0}),
                                          testing::Bool()),
                         floodName);


}  // namespace
}  // namespace mv::x11test
