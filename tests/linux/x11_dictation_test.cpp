// Dictation end to end on real parts: the agent on a private Xvfb, a private PulseAudio daemon
// whose microphone (a pipe source) plays a phrase spoken by flite at real-time pace, xdotool
// holding the middle button for as long as the phrase lasts, and the recording application
// receiving the text, pasted or typed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "pulse_server.h"
#include "wav_file.h"
#include "x11_desktop.h"

namespace mv::x11test {
namespace {

using namespace std::chrono_literals;
using testing_support::PulseServer;

// Word error rate of what arrived against what was said.
double wordErrorRate(const std::string& reference, const std::string& hypothesis) {
  const auto r = testing_support::words(reference);
  const auto errors = testing_support::wordErrors(r, testing_support::words(hypothesis));
  return r.empty() ? 0 : static_cast<double>(errors) / static_cast<double>(r.size());
}

struct DictationCase {
  const char* name;
  const char* insertMode;
  const char* voice;
  const char* phrase;
};

void PrintTo(const DictationCase& c, std::ostream* os) { *os << c.name; }

class DictationTest : public testing::TestWithParam<DictationCase> {};

TEST_P(DictationTest, TheSpokenWordsArriveInTheApplication) {
  const DictationCase& c = GetParam();
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  std::vector<char> pcm = testing_support::spokenPcm(c.voice, c.phrase, desktop.home());
  ASSERT_FALSE(pcm.empty()) << "flite could not speak the phrase";
  PulseServer server(PulseServer::Setup{});
  ASSERT_TRUE(server.ready()) << server.log();
  desktop.setEnv("PULSE_SERVER", server.address());
  desktop.writeSettings(std::string("[General]\nclickToFocus=bool:false\nsounds=bool:false\ninsertMode=string:") +
                        c.insertMode + "\n");
  desktop.startTarget();
  const bool paste = std::string(c.insertMode) == "paste";
  if (paste) desktop.copy("the user's own clip");
  auto agent = desktop.startAgent();
  // The model loads in the background once the agent is up; a hold before it has loaded would
  // only queue its audio.
  std::this_thread::sleep_for(1500ms);

  desktop.xdotool({"mousemove", "200", "150", "mousedown", "2"});
  std::this_thread::sleep_for(600ms);  // past the hold time: the recording runs
  std::atomic<bool> stop{false};
  ASSERT_TRUE(testing_support::writePaced(server.fifo(), pcm, 32000, stop));
  desktop.xdotool({"mouseup", "2"});

  std::string inserted;
  if (paste) {
    // The text stands on the clipboard from the paste until the user's clip comes back.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto now = desktop.clipboard();
      if (now && *now != "the user's own clip") {
        inserted = *now;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(desktop.clipboard(), "the user's own clip") << "the user's clipboard comes back";
    EXPECT_EQ(desktop.received(), strokeLines({"Control_L"}, "v")) << "one paste shortcut and nothing else";
  } else {
    std::this_thread::sleep_for(1500ms);
    inserted = typedText(desktop.received());
  }
  EXPECT_LE(wordErrorRate(c.phrase, inserted), 0.4) << "heard \"" << inserted << "\"" << agent->errorOutput();
  EXPECT_TRUE(inserted.empty() || inserted.back() == ' ') << "one space follows the text";
}

INSTANTIATE_TEST_SUITE_P(
    Phrases, DictationTest,
    testing::Values(DictationCase{"PastedSlt", "paste", "slt", "please open the door and turn on the light"},
                    DictationCase{"TypedRms", "type", "rms", "send a message to my mother tomorrow morning"},
                    DictationCase{"TypedAwb", "type", "awb", "what time is it"}),
    [](const testing::TestParamInfo<DictationCase>& info) { return info.param.name; });

// Esc during a recording cancels it: nothing arrives, and the release is the recording's.
TEST(DictationTest, EscapeCancelsTheRecording) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  std::vector<char> pcm = testing_support::spokenPcm("slt", "this should never arrive", desktop.home());
  ASSERT_FALSE(pcm.empty());
  PulseServer server(PulseServer::Setup{});
  ASSERT_TRUE(server.ready()) << server.log();
  desktop.setEnv("PULSE_SERVER", server.address());
  desktop.writeSettings("[General]\nclickToFocus=bool:false\nsounds=bool:false\ninsertMode=string:type\n");
  desktop.startTarget();
  auto agent = desktop.startAgent();
  std::this_thread::sleep_for(1500ms);
  desktop.xdotool({"mousemove", "200", "150", "mousedown", "2"});
  std::this_thread::sleep_for(600ms);
  std::atomic<bool> stop{false};
  ASSERT_TRUE(testing_support::writePaced(server.fifo(), pcm, 32000, stop));
  desktop.xdotool({"key", "Escape", "sleep", "0.2", "mouseup", "2"});
  std::this_thread::sleep_for(1500ms);
  // Esc was taken by the agent, and the release after a cancel replays the middle click.
  EXPECT_EQ(desktop.received(), (std::vector<std::string>{"button-press 2 200 150", "button-release 2 200 150"}))
      << agent->errorOutput();
}

}  // namespace
}  // namespace mv::x11test
