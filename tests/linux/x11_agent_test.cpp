// The agent against a real X server: Xvfb started by the test, with or without a window
// manager, the user's mouse as a pointer device of its own (xdotool for keys), x11_target as the
// application that receives whatever gets through.
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool...) would break its headers.
#include <X11/Xlib.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <set>
#include <memory>
#include <thread>

#include "platform/events.h"
#include "x11_desktop.h"

namespace mv::x11test {
namespace {

// --- gestures

// The user's input (Desktop::user): x11_mouse_tool's commands through the user's own mouse,
// "key NAME" and "xdotool ..." through xdotool.
struct GestureCase {
  const char* name;
  const char* settings;
  std::vector<std::string> input;  // after the pointer is put at 200 150
  std::vector<std::string> expected;
};

void PrintTo(const GestureCase& c, std::ostream* os) { *os << c.name; }

// Each case on each desktop: bare, and framed by each window manager, whose own grabs and
// focus clicks must not change what the application receives.
class GestureTest : public testing::TestWithParam<std::tuple<WindowManager, GestureCase>> {};

TEST_P(GestureTest, ApplicationReceivesExactly) {
  const auto& [wm, c] = GetParam();
  Desktop desktop(wm);
  ASSERT_TRUE(desktop.ok()) << desktop.failure();
  desktop.writeSettings(c.settings);
  desktop.startTarget();
  auto agent = desktop.startAgent();
  desktop.mouse({"move", "200", "150"});
  desktop.user(c.input);
  EXPECT_EQ(desktop.received(), c.expected) << agent->errorOutput();
}

const std::vector<std::string> kHoldAndRelease{"press 2", "sleep 700", "release 2"};

const GestureCase kGestures[] = {
    {"ShortMiddleClickIsReplayedOnceAtThePress", "", {"click 2 40"},
     {"button-press 2 200 150", "button-release 2 200 150"}},
    // A press that moves well away before the hold delay is a drag (a browser's autoscroll, a
    // selection): the application gets it as one, from the press where it was to the release.
    {"MiddleDragPassesAsADrag", "", {"press 2", "glide 300 220 5 100", "release 2"},
     {"button-press 2 200 150", "button-release 2 300 220"}},
    // Without an audio server every start fails (the HUD flashes why): a hold is never a
    // click, so its release inserts nothing. The click to focus waits for the text, which never
    // comes: a click while the middle button is held would hand its release to the
    // application, and a terminal pastes on that.
    {"HoldWithAFailedStartClicksNothingAndInsertsNothing", "", kHoldAndRelease, {}},
    {"HoldWithoutClickToFocusIsSwallowedWhole", "[General]\nclickToFocus=bool:false\n", kHoldAndRelease, {}},
    {"CorruptSettingsReadAsDefaults", "\x01\xfe[[General\nholdDelay=double:soon\nenabled=nope\n@@@\n", kHoldAndRelease,
     {}},
    {"HoldDelayComesFromTheSettings", "[General]\nholdDelay=double:2.5\n", kHoldAndRelease,
     {"button-press 2 200 150", "button-release 2 200 150"}},
    // A hold time that would swallow every click or never start a recording is the default's.
    {"HoldDelayOfZeroIsTheDefaultsAndAClickPasses", "[General]\nholdDelay=0\n", {"click 2 40"},
     {"button-press 2 200 150", "button-release 2 200 150"}},
    {"HugeHoldDelayIsTheDefaultsAndAHoldStarts", "[General]\nholdDelay=1e308\n", kHoldAndRelease, {}},
    {"ChordLeftClickDuringAHoldIsSwallowed", "", {"press 2", "click 1", "release 2"}, {}},
    {"LeftClickWithoutMiddlePasses", "", {"click 1"}, {"button-press 1 200 150", "button-release 1 200 150"}},
    // After a failed start the button is still held and no recording runs: a left click is the
    // chord, swallowed with its release and the middle release.
    {"LeftClickAfterAFailedStartIsTheChord", "[General]\nclickToFocus=bool:false\n",
     {"press 2", "sleep 700", "click 1", "sleep 100", "release 2"}, {}},
    // Esc is grabbed only while a recording runs.
    {"EscapeAfterAFailedStartPassesAndTheReleaseInsertsNothing", "[General]\nclickToFocus=bool:false\n",
     {"press 2", "sleep 700", "key Escape", "sleep 100", "release 2"},
     {"key-press Escape -", "text \\x1b", "key-release Escape -"}},
    {"EscapeWithoutARecordingPasses", "", {"key Escape"},
     {"key-press Escape -", "text \\x1b", "key-release Escape -"}},
    {"DisabledGesturesHandTheClickOver", "[General]\nenabled=bool:false\n", {"press 2", "move 300 220", "release 2"},
     {"button-press 2 200 150", "button-release 2 300 220"}},
    // The grabs hold for every combination of NumLock and CapsLock.
    {"HoldIsSwallowedWithNumLockOn", "[General]\nclickToFocus=bool:false\n",
     {"key Num_Lock", "press 2", "sleep 700", "release 2", "sleep 300", "key Num_Lock"},
     {"key-press Num_Lock -", "key-release Num_Lock -", "key-press Num_Lock -", "key-release Num_Lock -"}},
    {"ChordIsSwallowedWithCapsLockOn", "", {"key Caps_Lock", "press 2", "click 1", "release 2", "key Caps_Lock"},
     {"key-press Caps_Lock -", "key-release Caps_Lock -", "key-press Caps_Lock -", "key-release Caps_Lock -"}},
    // Xvfb's mouse has three buttons: the ninth comes from xdotool's device.
    {"OtherButtonsPass", "", {"click 3", "xdotool click 9"},
     {"button-press 3 200 150", "button-release 3 200 150", "button-press 9 200 150", "button-release 9 200 150"}},
};

INSTANTIATE_TEST_SUITE_P(Agent, GestureTest, testing::Combine(testing::ValuesIn(kWindowManagers), testing::ValuesIn(kGestures)),
                         [](const testing::TestParamInfo<GestureTest::ParamType>& info) {
                           return std::string(std::get<1>(info.param).name) + "_" +
                                  desktopName(std::get<0>(info.param));
                         });

// --- the agent's life

// The keyboard mapping as a list of keysyms, to compare before and after.
std::vector<KeySym> keyboardMapping(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return {};
  int minCode = 0, maxCode = 0, per = 0;
  XDisplayKeycodes(d, &minCode, &maxCode);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &per);
  std::vector<KeySym> out(map, map + (maxCode - minCode + 1) * per);
  XFree(map);
  XCloseDisplay(d);
  return out;
}


// What an agent leaves running when it goes becomes this process's child: a model probe it did
// not end, say.
void adoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

// The children of this process now, but for the supervisors of agents that have ended: each
// ends with its agent, and is this process's to reap once adopted.
std::set<pid_t> childrenLeft(const std::set<pid_t>& before) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (true) {
    std::set<pid_t> now = childrenOf(::getpid());
    bool waiting = false;
    for (pid_t child : now) {
      if (before.count(child) || processName(child) != "murmurvane-sup") continue;
      if (::waitpid(child, nullptr, WNOHANG) != child) waiting = true;
    }
    if (!waiting || std::chrono::steady_clock::now() > deadline) return childrenOf(::getpid());
    std::this_thread::sleep_for(10ms);
  }
}

TEST(AgentLifeTest, SecondInstanceInTheSameSessionRefusesToStart) {
  adoptOrphans();
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  auto first = desktop.startAgent();
  const auto keymap = keyboardMapping(desktop.env().at("DISPLAY"));
  const auto children = childrenOf(::getpid());
  Process second({MURMURVANE_AGENT_PATH}, desktop.env());
  EXPECT_EQ(second.wait(10s), 1);
  EXPECT_EQ(second.errorOutput(), "murmurvane: Murmurvane is already running on this display; exiting\n");
  EXPECT_FALSE(first->wait(0ms)) << "the first agent must keep running";
  EXPECT_EQ(keyboardMapping(desktop.env().at("DISPLAY")), keymap) << "the second one touched the keymap";
  EXPECT_EQ(childrenLeft(children), children) << "the second one left a process behind";
}

TEST(AgentLifeTest, NoDisplayIsOneLineAndAFailure) {
  for (const char* display : {":1023", ""}) {
    Process agent({MURMURVANE_AGENT_PATH}, {{"DISPLAY", display}});
    auto status = agent.wait(10s);
    ASSERT_TRUE(status) << display;
    EXPECT_NE(*status, 0);
    const std::string err = agent.errorOutput(100ms);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("murmurvane: cannot open the X display", 0), 0u) << err;
  }
}

TEST(AgentLifeTest, ServerWithoutXTestIsOneLineAndAFailure) {
  XServer server({"-extension", "XTEST"});
  ASSERT_TRUE(server.ok());
  Process agent({MURMURVANE_AGENT_PATH}, {{"DISPLAY", server.display()}});
  EXPECT_EQ(agent.wait(10s), 1);
  EXPECT_EQ(agent.errorOutput(100ms),
            "murmurvane: the X server lacks the XTEST extension, which Murmurvane needs to pass clicks and keys on; "
            "exiting\n");
}

TEST(AgentLifeTest, RivalMiddleGrabIsReportedAndTheRestKeepsWorking) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  desktop.startTarget({"--grab-middle"});
  auto agent = desktop.startAgent();
  const std::string err = agent->errorOutput(300ms);
  EXPECT_NE(err.find("murmurvane: another program already grabs the middle button; middle-button gestures are off "
                     "until it lets go\n"),
            std::string::npos)
      << err;
  desktop.mouse({"move", "200", "150", "click", "1"});
  EXPECT_EQ(desktop.received(), (std::vector<std::string>{"button-press 1 200 150", "button-release 1 200 150"}));
  EXPECT_FALSE(agent->wait(0ms)) << "the agent must keep running";
}

// Once the rival lets go, the agent's retry takes the button and the gestures work again.
TEST(AgentLifeTest, GesturesComeBackWhenTheRivalLetsGo) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  desktop.writeSettings("[General]\nsounds=bool:false\n");
  desktop.startTarget();
  auto rival = std::make_unique<Process>(std::vector<std::string>{X11_TARGET_PATH, "--rival"}, desktop.env());
  ASSERT_EQ(rival->readLine(5s), "ready");
  auto agent = desktop.startAgent();
  const std::string back = "murmurvane: the middle button is free again; gestures are back\n";
  ASSERT_NE(agent->errorOutput(300ms).find("another program already grabs the middle button"), std::string::npos);
  rival.reset();
  // The retry comes every 3 s.
  for (int i = 0; i < 50 && agent->errorOutput().find(back) == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_NE(agent->errorOutput().find(back), std::string::npos) << agent->errorOutput();
  // Only the agent's grab makes a hold show the HUD (its failed start, with no audio server).
  desktop.mouse({"move", "200", "150", "press", "2"});
  EXPECT_TRUE(desktop.waitForWindow("hud")) << "a hold started nothing";
  desktop.mouse({"release", "2"});
  EXPECT_FALSE(agent->wait(0ms)) << agent->errorOutput();
}

// Until the speech model's probe, a child of the agent's, has ended: the model then loads in
// the agent itself. Without a probe within a second (an agent without speech or without a
// model) there is nothing to wait for.
void waitForTheProbeToEnd(pid_t agent) {
  bool seen = false;
  for (int i = 0; i < 1000; ++i) {
    auto children = childrenOf(agent);
    std::erase_if(children, [](pid_t child) { return processName(child) == "murmurvane-sup"; });
    const bool running = !children.empty();
    if (!running && (seen || i >= 100)) return;
    seen = seen || running;
    std::this_thread::sleep_for(10ms);
  }
}

// Quit at each stage of the speech model's load: at once, while its probe runs; once the
// probe is over, while the agent itself loads the model; and once it has loaded. Each time the
// agent ends with status 0, the keymap as it was, the middle button free and no process of its
// own left behind.
TEST(AgentLifeTest, QuitLeavesNothingGrabbedAndTheKeymapAsItWas) {
  struct Moment {
    const char* name;
    std::function<void(pid_t)> wait;
  };
  const Moment moments[] = {
      {"at once", [](pid_t) {}},
      {"in the agent's own load", waitForTheProbeToEnd},
      {"with the model loaded",
       [](pid_t agent) {
         waitForTheProbeToEnd(agent);
         std::this_thread::sleep_for(3s);
       }},
  };
  adoptOrphans();
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  desktop.startTarget();
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.name);
    const auto before = keyboardMapping(desktop.env().at("DISPLAY"));
    const auto children = childrenOf(::getpid());
    auto agent = desktop.startAgent();
    moment.wait(agent->pid());
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(10s), 0) << agent->errorOutput();
    EXPECT_EQ(childrenLeft(children), children) << "the agent left a process behind";
    EXPECT_EQ(keyboardMapping(desktop.env().at("DISPLAY")), before);
    desktop.mouse({"move", "200", "150", "press", "2", "sleep", "500", "release", "2"});
    EXPECT_EQ(desktop.received(), (std::vector<std::string>{"button-press 2 200 150", "button-release 2 200 150"}));
  }
}

// NumLock moved to another modifier while the agent runs: the grabs follow it.
TEST(AgentLifeTest, GrabsFollowNumLockToAnotherModifier) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  desktop.startTarget();
  desktop.writeSettings("[General]\nclickToFocus=bool:false\n");
  auto agent = desktop.startAgent();
  Display* d = XOpenDisplay(desktop.env().at("DISPLAY").c_str());
  ASSERT_TRUE(d);
  const KeyCode numLock = XKeysymToKeycode(d, XStringToKeysym("Num_Lock"));
  XModifierKeymap* map = XGetModifierMapping(d);
  map = XDeleteModifiermapEntry(map, numLock, Mod2MapIndex);
  map = XInsertModifiermapEntry(map, numLock, Mod3MapIndex);
  EXPECT_EQ(XSetModifierMapping(d, map), MappingSuccess);
  XFreeModifiermap(map);
  XCloseDisplay(d);
  std::this_thread::sleep_for(200ms);
  // A hold that reached the application would show as middle button lines between the keys.
  desktop.user({"move 200 150", "key Num_Lock", "press 2", "sleep 700", "release 2", "sleep 300", "key Num_Lock"});
  EXPECT_EQ(desktop.received(), (std::vector<std::string>{"key-press Num_Lock -", "key-release Num_Lock -",
                                                          "key-press Num_Lock -", "key-release Num_Lock -"}))
      << agent->errorOutput();
}

// --- posting keys and text

void post(Desktop& desktop, std::vector<std::string> commands) {
  commands.insert(commands.begin(), X11_POST_TOOL_PATH);
  Process tool(commands, desktop.env());
  EXPECT_EQ(tool.readLine(60s), "done") << tool.errorOutput();
  EXPECT_EQ(tool.wait(10s), 0);
}

struct StrokeCase {
  Key key;
  const char* modifiers;               // as the post tool reads them
  std::vector<std::string> pressed;    // the Linux modifier keys, in press order
  std::string keysym;                  // what the application sees
};

TEST(PosterTest, KeyStrokesArriveAsLinuxShortcuts) {
  const StrokeCase strokes[] = {
      {Key::kV, "command", {"Control_L"}, "v"},
      {Key::kLeft, "command", {}, "Home"},
      {Key::kRight, "command", {}, "End"},
      {Key::kLeft, "command+shift", {"Shift_L"}, "Home"},
      {Key::kBackspace, "alt", {"Control_L"}, "BackSpace"},
      {Key::kLeft, "alt", {"Alt_L"}, "Left"},  // Alt stays Alt with an arrow
      {Key::kRight, "alt", {"Alt_L"}, "Right"},
      {Key::kLeft, "super", {"Super_L"}, "Left"},  // the palette's sticky Super
      {Key::kTab, "command", {"Alt_L"}, "Tab"},
      {Key::kSpace, "command", {}, "Super_L"},
      {Key::kZ, "command+shift", {"Control_L", "Shift_L"}, "Z"},
      {Key::kDelete, "command", {"Control_L"}, "Delete"},
      {Key::kA, "ctrl", {"Control_L"}, "a"},
      {Key::kC, "alt", {"Alt_L"}, "c"},
  };
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  desktop.startTarget();
  std::vector<std::string> commands;
  std::vector<std::string> expected;
  for (const auto& s : strokes) {
    commands.insert(commands.end(), {"key", std::to_string(static_cast<int>(s.key)), s.modifiers});
    auto lines = strokeLines(s.pressed, s.keysym);
    expected.insert(expected.end(), lines.begin(), lines.end());
  }
  post(desktop, commands);
  EXPECT_EQ(desktop.received(), expected);
}

TEST(PosterTest, TypedTextArrivesCompleteAndInOrder) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  desktop.startTarget();
  const auto keymap = keyboardMapping(desktop.env().at("DISPLAY"));
  post(desktop, {"text", kMixedScriptText});
  EXPECT_EQ(typedText(desktop.received()), kMixedScriptText);
  EXPECT_EQ(keyboardMapping(desktop.env().at("DISPLAY")), keymap) << "the spare keycodes were not restored";
}

TEST(PosterTest, TypedTextIgnoresAShiftTheUserHolds) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  desktop.startTarget();
  desktop.xdotool({"keydown", "Shift_L"});
  const std::string text = "lower UPPER 123 ünï";
  post(desktop, {"text", text});
  desktop.xdotool({"keyup", "Shift_L"});
  EXPECT_EQ(typedText(desktop.received()), text);
}

}  // namespace
}  // namespace mv::x11test
