// The agent's panels, clipboard and settings on a real X server: Xvfb started by the test, the
// user's mouse as a device of its own and xdotool for keys, x11_target as the focused
// application, xclip and x11_clip_owner as other clipboard clients, trayer as the system tray,
// and x11_core_tool for what only the core's Controller reaches (inserting a dictation, a menu
// choice).
#include "x11_desktop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "overlays/key_palette.h"

namespace mv::x11test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Box {
  int x, y, width, height;
  friend bool operator==(const Box&, const Box&) = default;
};
std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << b.width << "x" << b.height << "+" << b.x << "+" << b.y;
}
Box box(const AgentWindow& w) { return {w.x, w.y, w.width, w.height}; }


std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Our icon inside the tray, once the tray has put it in its place: where it has stayed for a
// while.
std::optional<AgentWindow> waitForTrayIcon(Desktop& desktop) {
  const auto deadline = Clock::now() + 10s;
  std::optional<Box> last;
  auto since = Clock::now();
  while (Clock::now() < deadline) {
    std::optional<AgentWindow> icon;
    for (const AgentWindow& w : desktop.agentWindows()) {
      if (!w.topLevel && w.width > 0 && w.height > 0) icon = w;
    }
    if (!icon || !last || box(*icon) != *last) {
      last = icon ? std::optional<Box>(box(*icon)) : std::nullopt;
      since = Clock::now();
    } else if (Clock::now() - since >= 300ms) {
      return icon;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// --- the key palette

struct PlacementCase {
  const char* name;
  At pointer;
  Box expected;
};

// A chord shows the palette centred under the pointer and 28 points below it (above it when
// there is no room below), 8 points inside the screen's edges; a second chord hides it. The
// keyboard focus stays in the application throughout, and the chord never reaches it.
TEST(PaletteTest, TheChordTogglesThePaletteAtThePointerWithoutMovingTheFocus) {
  const PlacementCase cases[] = {
      {"below the pointer", {500, 300}, {270, 328, 460, 214}},
      {"bottom-right corner: above the pointer, inside the right edge", {1000, 700}, {556, 458, 460, 214}},
      {"top-left corner: inside the left edge", {10, 10}, {8, 38, 460, 214}},
  };
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  desktop.startTarget();
  auto agent = desktop.startAgent();
  const unsigned long focus = desktop.inputFocus();
  ASSERT_GT(focus, 1u) << "the application has no focus to keep";
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    chord(desktop, c.pointer.x, c.pointer.y);
    auto palette = desktop.waitForWindow("palette");
    ASSERT_TRUE(palette) << agent->errorOutput();
    EXPECT_EQ(box(*palette), c.expected);
    EXPECT_EQ(desktop.inputFocus(), focus);
    chord(desktop, c.pointer.x, c.pointer.y);
    EXPECT_TRUE(desktop.waitUntilHidden("palette"));
  }
  EXPECT_EQ(desktop.received(), std::vector<std::string>{});
  EXPECT_EQ(desktop.inputFocus(), focus);
}

struct KeyClick {
  std::string title;
  int count = 1;
};

struct PaletteKeyCase {
  const char* name;
  std::vector<KeyClick> clicks;
  std::vector<std::string> expected;
};

// Keys clicked on the palette reach the focused application as their captions say, as a Linux
// user expects them; a sticky modifier armed with one click applies to the next key alone, one
// locked with a double click to every key until it is clicked again. The focus never leaves the application.
TEST(PaletteTest, KeysReachTheFocusedApplicationAsLinuxKeys) {
  const PaletteKeyCase cases[] = {
      {"Home", {{"Home"}}, strokeLines({}, "Home")},
      {"Select all is Control-a", {{"Select all"}}, strokeLines({"Control_L"}, "a")},
      {"Tab", {{"Tab"}}, strokeLines({}, "Tab", "\\x09")},
      {"Backspace", {{"\xE2\x8C\xAB Bksp"}}, strokeLines({}, "BackSpace", "\\x08")},
      {"Word deletes a word: Control-BackSpace", {{"\xE2\x8C\xAB Word"}}, strokeLines({"Control_L"}, "BackSpace")},
      {"Redo is Control-Shift-z", {{"Redo"}}, strokeLines({"Control_L", "Shift_L"}, "Z")},
      {"Alt+Tab", {{"Alt+Tab"}}, strokeLines({"Alt_L"}, "Tab")},
      {"an armed Shift applies to the next key only",
       {{"\xE2\x87\xA7 Shift"}, {"\xE2\x86\x90"}, {"\xE2\x86\x90"}},
       concat({strokeLines({"Shift_L"}, "Left"), strokeLines({}, "Left")})},
      {"armed Ctrl and Shift combine: Control-Shift-Left",
       {{"Ctrl"}, {"\xE2\x87\xA7 Shift"}, {"\xE2\x86\x90"}, {"\xE2\x86\x90"}},
       concat({strokeLines({"Control_L", "Shift_L"}, "Left"), strokeLines({}, "Left")})},
      {"each sticky modifier sends its own: Alt, then Super",
       {{"Alt"}, {"\xE2\x86\x90"}, {"Super"}, {"\xE2\x86\x90"}},
       concat({strokeLines({"Alt_L"}, "Left"), strokeLines({"Super_L"}, "Left")})},
      {"a double click locks Shift until the next click",
       {{"\xE2\x87\xA7 Shift", 2}, {"\xE2\x86\x92"}, {"\xE2\x86\x92"}, {"\xE2\x87\xA7 Shift"}, {"\xE2\x86\x92"}},
       concat({strokeLines({"Shift_L"}, "Right"), strokeLines({"Shift_L"}, "Right"), strokeLines({}, "Right")})},
  };
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  desktop.startTarget();
  auto agent = desktop.startAgent();
  const unsigned long focus = desktop.inputFocus();
  chord(desktop, 500, 260);
  auto palette = desktop.waitForWindow("palette");
  ASSERT_TRUE(palette) << agent->errorOutput();
  EXPECT_EQ(desktop.received(), std::vector<std::string>{});
  for (const PaletteKeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const KeyClick& k : c.clicks) click(desktop, keyCentre(*palette, k.title), k.count);
    EXPECT_EQ(desktop.received(), c.expected);
    EXPECT_EQ(desktop.inputFocus(), focus);
  }
  // ✕ hides the palette at the press; the release, well after, reaches no one.
  const At close = keyCentre(*palette, "✕");
  desktop.mouse({"move", std::to_string(close.x), std::to_string(close.y), "press", "1"});
  EXPECT_TRUE(desktop.waitUntilHidden("palette"));
  desktop.mouse({"sleep", "200", "release", "1"});
  EXPECT_EQ(desktop.received(), std::vector<std::string>{});
}

// The words of a "key-press KEYSYM MODS" line, or empty for another line.
std::optional<std::pair<std::string, std::string>> keyPress(const std::string& line) {
  std::istringstream words(line);
  std::string kind, key, mods;
  if (!(words >> kind >> key >> mods) || kind != "key-press") return std::nullopt;
  return std::make_pair(key, mods);
}

// A key that, with Control held, types a control character in a terminal.
bool controlCharacterKey(const std::string& key) {
  return (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) || key == "space" ||
         key == "BackSpace";
}

// In a terminal (here the application names itself xfce4-terminal), the palette's clipboard
// and window keys are the terminal's Control+Shift ones, and no key reaches it as Control with
// a letter, a digit, space or BackSpace, which it would read as a control character: Undo,
// Redo and Save are faded and send nothing, also with Control latched. Back in an ordinary
// application (the focus moved while the palette stayed up) they are keys again.
TEST(PaletteTest, ATerminalGetsItsOwnKeysAndNoControlCharacters) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  desktop.startTarget({"--class", "xfce4-terminal"});
  auto agent = desktop.startAgent();
  chord(desktop, 500, 260);
  auto palette = desktop.waitForWindow("palette");
  ASSERT_TRUE(palette) << agent->errorOutput();
  ASSERT_EQ(desktop.received(), std::vector<std::string>{});

  const std::pair<const char*, std::vector<std::string>> ownKeys[] = {
      {"Copy", strokeLines({"Control_L", "Shift_L"}, "C")},
      {"Select all", strokeLines({"Control_L", "Shift_L"}, "A")},
      {"Find", strokeLines({"Control_L", "Shift_L"}, "F")},
      {"New tab", strokeLines({"Control_L", "Shift_L"}, "T")},
      {"Close tab", strokeLines({"Control_L", "Shift_L"}, "W")},
      {"Undo", {}},
      {"Redo", {}},
      {"Save", {}},
  };
  for (const auto& [title, expected] : ownKeys) {
    click(desktop, keyCentre(*palette, title));
    EXPECT_EQ(desktop.received(), expected) << title;
  }
  // Every key of the board, bare and with Control locked.
  for (bool control : {false, true}) {
    if (control) click(desktop, keyCentre(*palette, "Ctrl"), 2);
    for (const auto& row : KeyPalette::board()) {
      for (const auto& key : row) {
        if (!std::holds_alternative<KeyPalette::KeyAction>(key.action)) continue;
        if (key.title == "Switch app" || key.title == "Spotlight") continue;  // the window manager's
        click(desktop, keyCentre(*palette, key.title));
        for (const std::string& line : desktop.received()) {
          const auto press = keyPress(line);
          if (!press || !controlCharacterKey(press->first)) continue;
          EXPECT_TRUE(press->second.find("control") == std::string::npos || press->second == "control+shift")
              << key.title << (control ? " with Control: " : ": ") << line;
        }
      }
    }
  }
  // What the user sees with Control locked: the keys the terminal would not take are faded.
  std::this_thread::sleep_for(200ms);
  const fs::path dir = MURMURVANE_SCREENSHOT_DIR;
  fs::create_directories(dir);
  EXPECT_TRUE(desktop.screenshot((dir / "palette-terminal.png").string()));
}

// --- the clipboard history

// Two copies by another client, a second apart, are offered newest first; the older one,
// chosen, goes back on the clipboard and is pasted into the application with Control-V.
TEST(ClipboardTest, ACopyOfAnotherClientIsPastedBackFromTheChooser) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  desktop.startTarget();
  auto agent = desktop.startAgent();
  const unsigned long focus = desktop.inputFocus();
  // A second apart, so that the two entries are told apart by their age too.
  desktop.copy("first");
  std::this_thread::sleep_for(600ms);
  desktop.copy("second");
  std::this_thread::sleep_for(600ms);

  chord(desktop, 500, 260);
  auto palette = desktop.waitForWindow("palette");
  ASSERT_TRUE(palette) << agent->errorOutput();
  const At paste = keyCentre(*palette, "Paste…");
  click(desktop, paste);
  auto chooser = desktop.waitForWindow("chooser");
  ASSERT_TRUE(chooser) << agent->errorOutput();
  // Centred on the pointer, its top 16 points below it.
  EXPECT_EQ(box(*chooser), (Box{paste.x - kChooserWidth / 2, paste.y + 16, kChooserWidth, chooserHeight(2)}));
  EXPECT_EQ(desktop.inputFocus(), focus);

  click(desktop, chooserRowCentre(*chooser, 1));
  EXPECT_TRUE(desktop.waitUntilHidden("chooser"));
  EXPECT_EQ(desktop.received(), strokeLines({"Control_L"}, "v"));
  EXPECT_EQ(desktop.clipboard(), "first");
  EXPECT_EQ(desktop.inputFocus(), focus);
}

// The context switches of a process's main thread so far: each is one wakeup.
long long mainThreadWakeups(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
  long long total = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      total += std::atoll(line.c_str() + line.find(':') + 1);
    }
  }
  return total;
}

// Nobody polls the clipboard: the server tells the agent of each copy. Left alone after its
// start, the agent's main thread soon sleeps through 1.2 s (three looks of a 0.4 s poll); a copy
// by another client then is recorded all the same, and the chooser offers it.
TEST(ClipboardTest, ACopyIsRecordedWithNoPollRunning) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  desktop.startTarget();
  auto agent = desktop.startAgent();
  desktop.copy("first");
  bool quiet = false;
  for (const auto deadline = Clock::now() + 20s; !quiet && Clock::now() < deadline;) {
    const long long before = mainThreadWakeups(agent->pid());
    std::this_thread::sleep_for(1200ms);
    quiet = mainThreadWakeups(agent->pid()) == before;
  }
  EXPECT_TRUE(quiet) << "the agent's main thread never slept through 1.2 s";
  desktop.copy("second");

  chord(desktop, 500, 260);
  auto palette = desktop.waitForWindow("palette");
  ASSERT_TRUE(palette) << agent->errorOutput();
  click(desktop, keyCentre(*palette, "Paste…"));
  auto chooser = desktop.waitForWindow("chooser");
  ASSERT_TRUE(chooser) << agent->errorOutput();
  EXPECT_EQ(chooser->height, chooserHeight(2));
  click(desktop, chooserRowCentre(*chooser, 0));
  EXPECT_TRUE(desktop.waitUntilHidden("chooser"));
  EXPECT_EQ(desktop.clipboard(), "second");
}

struct ConcealedCase {
  const char* name;
  bool concealed;
};

void PrintTo(const ConcealedCase& c, std::ostream* os) { *os << c.name; }

class ConcealedCopyTest : public testing::TestWithParam<ConcealedCase> {};

// A copy a password manager marks (x-kde-passwordManagerHint beside the text) never enters the
// history: with the one other entry there is nothing to choose from, and "Paste…" pastes what
// is on the clipboard (Control-V). The same copy without the mark is recorded and the chooser
// offers both, until a click elsewhere.
TEST_P(ConcealedCopyTest, PasteKeyOffersOnlyWhatWasRecorded) {
  const ConcealedCase& c = GetParam();
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  desktop.startTarget();
  auto agent = desktop.startAgent();
  desktop.copy("visible");
  std::this_thread::sleep_for(600ms);
  std::vector<std::string> argv{X11_CLIP_OWNER_PATH, "hunter2"};
  if (c.concealed) argv.insert(argv.begin() + 1, "--concealed");
  Process owner(argv, desktop.env());
  ASSERT_EQ(owner.readLine(10s), "ready") << owner.errorOutput();
  ASSERT_EQ(desktop.clipboard(), "hunter2");
  std::this_thread::sleep_for(600ms);

  chord(desktop, 500, 260);
  auto palette = desktop.waitForWindow("palette");
  ASSERT_TRUE(palette) << agent->errorOutput();
  click(desktop, keyCentre(*palette, "Paste…"));
  if (c.concealed) {
    EXPECT_FALSE(desktop.waitForWindow("chooser", 500ms));
    EXPECT_EQ(desktop.received(), strokeLines({"Control_L"}, "v"));
  } else {
    auto chooser = desktop.waitForWindow("chooser");
    ASSERT_TRUE(chooser);
    EXPECT_EQ(chooser->height, chooserHeight(2));
    EXPECT_EQ(desktop.received(), std::vector<std::string>{});
    // A click elsewhere puts the chooser away and still reaches the application.
    desktop.click(100, 700);
    EXPECT_TRUE(desktop.waitUntilHidden("chooser"));
    EXPECT_EQ(desktop.received(), (std::vector<std::string>{"button-press 1 100 700", "button-release 1 100 700"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Clipboard, ConcealedCopyTest,
                         testing::Values(ConcealedCase{"Concealed", true}, ConcealedCase{"Plain", false}),
                         [](const testing::TestParamInfo<ConcealedCase>& info) { return info.param.name; });

// Another history beside the agent that pastes (here a second agent's): the dictated words and
// the user's clip put back both carry the password manager's mark, so it records neither. With
// the user's two copies alone in it, its chooser has two rows.
TEST(ClipboardTest, AnotherHistoryRecordsNoDictation) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  Process& target = desktop.startTarget({"--paste"});
  auto agent = desktop.startAgent();
  desktop.copy("first");
  std::this_thread::sleep_for(600ms);
  desktop.copy("second");
  std::this_thread::sleep_for(600ms);
  SelectionWatch watch(desktop.env().at("DISPLAY"));
  ASSERT_TRUE(watch.ok());
  target.signal(SIGSTOP);  // the words wait on the clipboard until the application reads them
  Process tool({X11_CORE_TOOL_PATH, "insert", "dictated words"}, desktop.env());
  ASSERT_EQ(tool.readLine(15s), "inserted") << tool.errorOutput();
  const size_t published = watch.changes().size();
  const std::string kMark = "x-kde-passwordManagerHint";
  auto marked = [&] {
    const auto targets = desktop.clipboardTargets();
    return std::find(targets.begin(), targets.end(), kMark) != targets.end();
  };
  EXPECT_TRUE(marked()) << "the dictated words carry no mark";
  std::this_thread::sleep_for(1s);  // more than two looks of the other history
  target.signal(SIGCONT);
  ASSERT_TRUE(target.readUntil("paste dictated words", 15s)) << tool.errorOutput();
  ASSERT_TRUE(watch.waitForChange(published, 10s));
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(desktop.clipboard(), "second");
  EXPECT_TRUE(marked()) << "the clip put back carries no mark";
  std::this_thread::sleep_for(1s);

  chord(desktop, 500, 260);
  auto palette = desktop.waitForWindow("palette");
  ASSERT_TRUE(palette) << agent->errorOutput();
  click(desktop, keyCentre(*palette, "Paste…"));
  auto chooser = desktop.waitForWindow("chooser");
  ASSERT_TRUE(chooser) << agent->errorOutput();
  EXPECT_EQ(chooser->height, chooserHeight(2));
}

// The user's clip put back carries the mark only while the agent runs: a clipboard manager that
// takes the clipboard over when the agent quits gets it without the mark, which it would
// drop, and keeps it.
TEST(ClipboardTest, AClipboardManagerKeepsTheClipPutBackWhenTheAgentQuits) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  Process& target = desktop.startTarget({"--paste"});
  desktop.copy("user text");
  Process manager({X11_CLIP_MANAGER_PATH}, desktop.env());
  ASSERT_EQ(manager.readLine(10s), "ready") << manager.errorOutput();
  Process tool({X11_CORE_TOOL_PATH, "insert", "dictated words"}, desktop.env());
  ASSERT_EQ(tool.readLine(15s), "inserted") << tool.errorOutput();
  ASSERT_TRUE(target.readUntil("paste dictated words", 15s)) << tool.errorOutput();
  std::optional<std::string> back;
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline && back != "user text";) {
    std::this_thread::sleep_for(100ms);
    back = desktop.clipboard();
  }
  ASSERT_EQ(back, "user text");
  tool.signal(SIGTERM);
  const auto targets = manager.readLine(10s);
  ASSERT_TRUE(targets) << tool.errorOutput();
  EXPECT_EQ(targets->rfind("targets ", 0), 0u) << *targets;
  EXPECT_EQ(targets->find("x-kde-passwordManagerHint"), std::string::npos) << *targets;
  EXPECT_EQ(manager.readLine(5s), "text user text");
  EXPECT_EQ(tool.wait(10s), 0) << tool.errorOutput();
}

// --- inserting a dictation

struct PasteCase {
  const char* name;
  std::optional<std::string> users;      // on the clipboard before
  std::optional<std::string> meanwhile;  // copied by another client while the paste is under way
  std::optional<std::string> after;      // on the clipboard once the paste is over
  bool reads = true;                     // the application pastes on Control+V
  std::chrono::milliseconds frozen{0};   // it is stopped from before the paste this long
};

void PrintTo(const PasteCase& c, std::ostream* os) { *os << c.name; }

class PasteInsertionTest : public testing::TestWithParam<PasteCase> {};

// Paste insertion puts the text on the clipboard and posts Control-V; the user's clipboard comes
// back once the application has read the text, however busy it was, or after the limit when it
// never reads it, and a copy another program made meanwhile stays. Nothing but the application
// reads the clipboard until it comes back: the watch sees owners change, never the content.
TEST_P(PasteInsertionTest, TheWordsArriveAndTheUsersClipboardComesBackAfter) {
  const PasteCase& c = GetParam();
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  Process& target = c.reads ? desktop.startTarget({"--paste"}) : desktop.startTarget();
  if (c.users) desktop.copy(*c.users);
  SelectionWatch watch(desktop.env().at("DISPLAY"));
  ASSERT_TRUE(watch.ok());
  if (c.frozen.count() > 0) target.signal(SIGSTOP);
  Process tool({X11_CORE_TOOL_PATH, "insert", "dictated words"}, desktop.env());
  ASSERT_EQ(tool.readLine(15s), "inserted") << tool.errorOutput();
  const auto inserted = Clock::now();
  const size_t published = watch.changes().size();  // the words, and whatever came before
  if (c.meanwhile) desktop.copy(*c.meanwhile);
  const size_t before = watch.changes().size();
  std::optional<std::string> read;
  if (c.frozen.count() > 0) {
    std::this_thread::sleep_until(inserted + c.frozen);
    EXPECT_EQ(watch.changes().size(), before) << "the clipboard changed while the application was stopped";
    target.signal(SIGCONT);
  }
  if (c.reads) {
    for (auto line = target.readLine(15s); line; line = target.readLine(15s)) {
      if (line->rfind("paste", 0) == 0) {
        read = *line;
        break;
      }
    }
    ASSERT_TRUE(read) << "the application never pasted";
    const auto readAt = Clock::now();
    if (!c.meanwhile) {
      EXPECT_EQ(*read, "paste dictated words");
      EXPECT_EQ(watch.changes().size(), before) << "the clipboard changed before the application read it";
      const auto back = watch.waitForChange(before, 15s);
      ASSERT_TRUE(back) << "the user's clipboard never came back";
      std::printf("from the application's read to the restore: %.0f ms\n",
                  std::chrono::duration<double, std::milli>(*back - readAt).count());
    }
  } else {
    // Nobody reads: the words stay well past the time a busy application would take.
    std::this_thread::sleep_until(inserted + 2s);
    EXPECT_EQ(watch.changes().size(), published);
    ASSERT_TRUE(watch.waitForChange(published, 15s)) << "the user's clipboard never came back";
  }
  std::optional<std::string> now;
  const auto deadline = Clock::now() + 10s;
  do {
    now = desktop.clipboard();
    if (now == c.after) break;
    std::this_thread::sleep_for(50ms);
  } while (Clock::now() < deadline);
  EXPECT_EQ(now, c.after);
  EXPECT_FALSE(tool.wait(0ms)) << tool.errorOutput();
}

INSTANTIATE_TEST_SUITE_P(
    Inserter, PasteInsertionTest,
    testing::Values(PasteCase{"UsersTextComesBack", "user text", std::nullopt, "user text"},
                    PasteCase{"ACopyMadeMeanwhileStays", "user text", "newer", "newer"},
                    PasteCase{"AnEmptyClipboardIsEmptyAgain", std::nullopt, std::nullopt, std::nullopt},
                    PasteCase{"ABusyApplicationReadsAfterNineTenths", "user text", std::nullopt, "user text", true, 900ms},
                    PasteCase{"ABusyApplicationReadsAfterOneAndAHalf", "user text", std::nullopt, "user text", true,
                              1500ms},
                    PasteCase{"ABusyApplicationReadsAfterThree", "user text", std::nullopt, "user text", true, 3000ms},
                    PasteCase{"AnApplicationThatNeverReads", "user text", std::nullopt, "user text", false}),
    [](const testing::TestParamInfo<PasteCase>& info) { return info.param.name; });

// Type mode delivers text of many scripts, with combining marks and emoji sequences, whole and
// in order, and leaves the clipboard alone.
TEST(TypeInsertionTest, MixedScriptTextArrivesIntactAndTheClipboardIsUntouched) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  desktop.writeSettings("[General]\ninsertMode=string:type\n");
  desktop.startTarget();
  desktop.copy("user text");
  Process tool({X11_CORE_TOOL_PATH, "insert", kMixedScriptText}, desktop.env());
  ASSERT_EQ(tool.readLine(30s), "inserted") << tool.errorOutput();
  EXPECT_EQ(typedText(desktop.received()), kMixedScriptText);
  EXPECT_EQ(desktop.clipboard(), "user text");
}

// --- settings and the login item

// Opens the tray menu with a right click on the icon in trayer and chooses "Enabled" with the
// keyboard, past "Show key palette" (the explanations above it cannot be chosen).
void chooseEnabledInTheTrayMenu(Desktop& desktop, Process& agent) {
  auto icon = waitForTrayIcon(desktop);
  ASSERT_TRUE(icon) << agent.errorOutput();
  desktop.click(icon->x + icon->width / 2, icon->y + icon->height / 2, 1, 3);
  ASSERT_TRUE(desktop.waitForWindow("murmurvane")) << "no tray menu";
  desktop.xdotool({"key", "Down", "Down", "Return"});
}

// A switch turned off in the tray menu (opened with a right click in trayer, chosen with the
// keyboard) is written at once and still off when the agent starts again: the middle button
// is then handed over untouched.
TEST(SettingsTest, AChoiceInTheTrayMenuSurvivesARestart) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  desktop.startTarget();
  desktop.startTray();
  auto agent = desktop.startAgent();
  ASSERT_NO_FATAL_FAILURE(chooseEnabledInTheTrayMenu(desktop, *agent));
  const auto deadline = Clock::now() + 5s;
  while (desktop.readSettings().find("enabled=bool:false") == std::string::npos && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(desktop.readSettings().find("enabled=bool:false"), std::string::npos) << desktop.readSettings();
  EXPECT_TRUE(desktop.waitUntilHidden("murmurvane"));
  // The menu lets the keyboard go at the press of Return; its release may reach the
  // application, as after any menu.
  desktop.received();

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(10s), 0);
  agent = desktop.startAgent();
  desktop.mouse({"move", "200", "150", "press", "2", "move", "300", "220", "release", "2"});
  EXPECT_EQ(desktop.received(), (std::vector<std::string>{"button-press 2 200 150", "button-release 2 300 220"}));
}

// A choice the agent cannot save (a directory stands where the settings file goes) still
// holds for the run: the HUD flashes that it was not saved and hides again, standard error
// names the file and why, and the middle button is handed over as the switch now says.
TEST(SettingsTest, AChoiceThatCannotBeSavedHoldsForTheRunAndIsTold) {
  const fs::path dir = MURMURVANE_SCREENSHOT_DIR;
  fs::create_directories(dir);
  fs::remove(dir / "settings-not-saved.png");
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  const std::string file = desktop.configHome() + "/murmurvane/murmurvane.ini";
  fs::create_directories(file);
  desktop.startTarget();
  desktop.startTray();
  auto agent = desktop.startAgent();
  ASSERT_NO_FATAL_FAILURE(chooseEnabledInTheTrayMenu(desktop, *agent));
  ASSERT_TRUE(desktop.waitForWindow("hud")) << agent->errorOutput();
  std::this_thread::sleep_for(200ms);  // painted after it is mapped
  EXPECT_TRUE(desktop.screenshot((dir / "settings-not-saved.png").string()));
  EXPECT_TRUE(desktop.waitUntilHidden("hud"));
  EXPECT_NE(agent->errorOutput().find("murmurvane: cannot save the setting enabled in " + file +
                                      ": it is a directory; the change holds until the agent quits\n"),
            std::string::npos)
      << agent->errorOutput();
  EXPECT_TRUE(fs::is_directory(file));
  desktop.received();
  desktop.mouse({"move", "200", "150", "press", "2", "move", "300", "220", "release", "2"});
  EXPECT_EQ(desktop.received(), (std::vector<std::string>{"button-press 2 200 150", "button-release 2 300 220"}));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// "Start at login" writes an autostart entry that starts the program (run here by GLib's desktop
// entry launcher), checks the item, and removes the entry when chosen again. The program lies in
// a directory whose name has a space: off PATH the entry gives its quoted path, with that
// directory first on PATH (as an installed agent is) its bare name.
TEST(LoginItemTest, StartAtLoginWritesAnEntryThatStartsTheProgramAndRemovesIt) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  const std::string folder = desktop.home() + "/My Apps";
  const std::string program = folder + "/x11_core_tool";
  fs::create_directories(folder);
  fs::copy_file(X11_CORE_TOOL_PATH, program);
  fs::permissions(program, fs::perms::owner_all);
  const std::string entry = desktop.configHome() + "/autostart/murmurvane.desktop";
  const char* path = std::getenv("PATH");
  struct Case {
    std::map<std::string, std::string> env;
    std::string exec;
  };
  std::map<std::string, std::string> onPath = desktop.env();
  onPath["PATH"] = folder + ":" + (path ? path : "/usr/bin:/bin");
  const Case cases[] = {{desktop.env(), "\"" + program + "\""}, {onPath, "x11_core_tool"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exec);
    auto choose = [&] {
      Process tool({program, "menu", "Start at login"}, c.env);
      auto line = tool.readLine(15s);
      EXPECT_EQ(tool.wait(10s), 0) << tool.errorOutput();
      return line;
    };

    EXPECT_EQ(choose(), "Start at login: on");
    EXPECT_NE(readFile(entry).find("\nExec=" + c.exec + "\n"), std::string::npos) << readFile(entry);
    Process launcher({"gio", "launch", entry}, c.env);
    EXPECT_EQ(launcher.readLine(10s), "started " + program) << launcher.errorOutput(100ms);

    EXPECT_EQ(choose(), "Start at login: off");
    EXPECT_FALSE(fs::exists(entry));
  }
}

// --- what a person sees

// The agent's panels as they look on the screen, saved into the build directory: the palette
// a chord opened over the application, the chooser its "Paste…" key opened, the status menu
// opened from the icon in trayer, and the HUD's flash after a hold.
TEST(AgentScreenshotsTest, PaletteChooserTrayMenuAndHud) {
  const fs::path dir = MURMURVANE_SCREENSHOT_DIR;
  fs::create_directories(dir);
  for (const char* name : {"palette.png", "chooser.png", "hud.png", "menu.png"}) fs::remove(dir / name);
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  desktop.startTarget();
  desktop.startTray();
  auto agent = desktop.startAgent();
  desktop.copy("Meeting notes: the release goes out on Thursday after the review");
  std::this_thread::sleep_for(600ms);
  desktop.copy("café au lait, Grüße, Привет, こんにちは 👍🏽");
  std::this_thread::sleep_for(600ms);
  auto shoot = [&](const char* name) {
    std::this_thread::sleep_for(200ms);  // painted after it is mapped
    EXPECT_TRUE(desktop.screenshot((dir / name).string())) << name;
  };

  chord(desktop, 480, 220);
  auto palette = desktop.waitForWindow("palette");
  ASSERT_TRUE(palette) << agent->errorOutput();
  shoot("palette.png");

  click(desktop, keyCentre(*palette, "Paste…"));
  auto chooser = desktop.waitForWindow("chooser");
  ASSERT_TRUE(chooser);
  shoot("chooser.png");
  click(desktop, chooserCloseCentre(*chooser));
  EXPECT_TRUE(desktop.waitUntilHidden("chooser"));
  click(desktop, keyCentre(*palette, "✕"));
  EXPECT_TRUE(desktop.waitUntilHidden("palette"));

  auto icon = waitForTrayIcon(desktop);
  ASSERT_TRUE(icon);
  desktop.click(icon->x + icon->width / 2, icon->y + icon->height / 2, 1, 3);
  EXPECT_TRUE(desktop.waitForWindow("murmurvane"));
  shoot("menu.png");
  desktop.xdotool({"key", "Escape"});
  EXPECT_TRUE(desktop.waitUntilHidden("murmurvane"));

  desktop.mouse({"move", "300", "420", "press", "2"});
  EXPECT_TRUE(desktop.waitForWindow("hud"));
  shoot("hud.png");
  desktop.mouse({"release", "2"});

  for (const char* name : {"palette.png", "chooser.png", "hud.png", "menu.png"}) {
    EXPECT_GT(fs::exists(dir / name) ? fs::file_size(dir / name) : 0u, 1000u) << name;
  }
}

}  // namespace
}  // namespace mv::x11test
