// The agent under real applications, on each desktop (bare, openbox, xfwm4), with the user's
// mouse as a pointer device of its own. Each application shows what it received in a way the
// test can count exactly:
//   xterm      pastes PRIMARY on the release of a middle click into a program that writes
//              what it reads to a file; the file holds one copy of the text per paste
//   mousepad   pastes PRIMARY at the pointer; Control+S writes its buffer to its file
//   chromium   closes a tab on a middle click (its DevTools list counts the tabs), and
//              autoscrolls a page on a middle drag (the page puts window.scrollY in its title)
// A click case also runs without the agent: what the application does then is what it must do
// with the agent. Every wait is for something the application shows; a count is taken once it
// has stopped changing, so that a click replayed many times shows as many pastes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "pulse_server.h"
#include "x11_desktop.h"

namespace mv::x11test {
namespace {

using Clock = std::chrono::steady_clock;
using testing_support::PulseServer;

// What another application has selected, and a middle click pastes.
constexpr char kSelected[] = "<selected text 7f3a>";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The count once the application is done: waits until `count` reaches `atLeast` (or `timeout`
// passes), then until it has stayed the same for `quiet`.
int settledCount(const std::function<int()>& count, int atLeast, std::chrono::milliseconds timeout = 20s,
                 std::chrono::milliseconds quiet = 1500ms) {
  const auto deadline = Clock::now() + timeout;
  int now = count();
  while (now < atLeast && Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    now = count();
  }
  auto stableSince = Clock::now();
  while (Clock::now() - stableSince < quiet && Clock::now() < deadline + quiet) {
    std::this_thread::sleep_for(150ms);
    const int next = count();
    if (next != now) {
      now = next;
      stableSince = Clock::now();
    }
  }
  return now;
}

std::string center(const AgentWindow& w, bool y) { return std::to_string(y ? w.y + w.height / 2 : w.x + w.width / 2); }

// --- the applications

class App {
 public:
  virtual ~App() = default;
  // Returns once the application shows its window and is ready for input; false (with a
  // failure reported) when it does not come up.
  virtual bool start(Desktop& desktop) = 0;
  // Where a middle click goes.
  virtual std::vector<std::string> point() const = 0;
  // What the application has done: pastes, or tabs closed.
  virtual int count() = 0;
};

// xterm, counting the pastes of the selection among what it was given.
class XtermPastes : public App {
 public:
  bool start(Desktop& desktop) override {
    xterm_ = std::make_unique<Xterm>(desktop);
    return xterm_->ok();
  }
  std::vector<std::string> point() const override {
    return {center(xterm_->window(), false), center(xterm_->window(), true)};
  }
  int count() override { return occurrences(xterm_->received(), kSelected); }

 private:
  std::unique_ptr<Xterm> xterm_;
};

// mousepad editing a new file, which Control+S writes.
class Mousepad : public App {
 public:
  explicit Mousepad(Desktop& desktop) : desktop_(desktop) {}
  bool start(Desktop& desktop) override {
    file_ = desktop.home() + "/mousepad-buffer.txt";
    process_ = desktop.start({"mousepad", "--disable-server", file_});
    window_ = desktop.waitForClient("Mousepad",
                            [](const AgentWindow& w) { return w.title.find("mousepad-buffer") != std::string::npos; });
    EXPECT_TRUE(window_) << "mousepad did not come up: " << process_->errorOutput();
    return window_.has_value();
  }
  std::vector<std::string> point() const override { return {center(*window_, false), center(*window_, true)}; }
  int count() override {
    desktop_.xdotool({"windowfocus", "--sync", std::to_string(window_->id), "key", "ctrl+s"});
    return occurrences(readFile(file_), kSelected);
  }

 private:
  Desktop& desktop_;
  std::string file_;
  std::unique_ptr<Process> process_;
  std::optional<AgentWindow> window_;
};

// The page the browser shows: tall enough to scroll far, and its title says how far it is
// scrolled and how many middle presses and middle auxclicks it got.
constexpr char kPage[] = R"page(<!doctype html>
<html><body style="margin:0;height:400000px;background:linear-gradient(#fff,#48c)">
<h1>Murmurvane test page</h1>
<script>
let presses = 0, auxclicks = 0;
function show() {
  document.title = 'scroll=' + Math.round(window.scrollY) + ' presses=' + presses + ' auxclicks=' + auxclicks;
}
addEventListener('scroll', show);
addEventListener('mousedown', e => { if (e.button == 1) { presses++; show(); } });
addEventListener('auxclick', e => { if (e.button == 1) { auxclicks++; show(); } });
show();
</script></body></html>
)page";

// Debian's chromium on a profile of its own, with its DevTools HTTP endpoint on a port it picks.
class Chromium {
 public:
  bool start(Desktop& desktop, int tabs) {
    const std::string page = desktop.home() + "/page.html";
    std::ofstream(page) << kPage;
    profile_ = desktop.home() + "/chromium-profile";
    std::vector<std::string> argv{"chromium",
                                  "--enable-blink-features=MiddleClickAutoscroll",
                                  "--no-first-run",
                                  "--no-default-browser-check",
                                  "--disable-gpu",
                                  "--user-data-dir=" + profile_,
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--disable-quic",
                                  "--password-store=basic",
                                  "--remote-debugging-port=0",
                                  "--window-position=0,0",
                                  "--window-size=1024,768"};
    // Its sandbox refuses to run as root.
    if (geteuid() == 0) argv.push_back("--no-sandbox");
    for (int i = 1; i <= tabs; ++i) argv.push_back("file://" + page + "?" + std::to_string(i));
    process_ = desktop.start(argv);
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline && (port_ == 0 || tabs_() < tabs)) {
      if (port_ == 0) {
        std::istringstream in(readFile(profile_ + "/DevToolsActivePort"));
        in >> port_;
      }
      std::this_thread::sleep_for(100ms);
    }
    window_ = desktop.waitForClient("Chromium",
                            [](const AgentWindow& w) { return w.title.rfind("scroll=", 0) == 0; });
    EXPECT_TRUE(window_ && tabs_() == tabs) << "chromium did not come up: " << process_->errorOutput();
    return window_ && tabs_() == tabs;
  }
  // Tabs showing a page, as the DevTools list has them; -1 when it cannot be read.
  int tabs_() {
    if (port_ == 0) return -1;
    const std::string list = get("/json/list");
    return list.empty() ? -1 : occurrences(list, "\"type\": \"page\"");
  }
  const AgentWindow& window() const { return *window_; }
  // The shown tab's title, as the window manager reads it.
  std::string title(Desktop& desktop) {
    for (const AgentWindow& w : desktop.windowsOfClass("Chromium")) {
      if (w.id == window_->id) return w.title;
    }
    return {};
  }
  // The value `key`=N in the title; -1 without one.
  int titleValue(Desktop& desktop, const std::string& key) {
    const std::string t = title(desktop);
    const size_t at = t.find(key + "=");
    return at == std::string::npos ? -1 : std::atoi(t.c_str() + at + key.size() + 1);
  }

 private:
  std::string get(const std::string& path) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The endpoint keeps the connection open after its answer: the answer ends at its length.
    timeval wait{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string response;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char chunk[4096];
        for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
          response.append(chunk, static_cast<size_t>(n));
          const size_t body = response.find("\r\n\r\n");
          const size_t length = response.find("Content-Length:");
          if (body != std::string::npos && length != std::string::npos &&
              response.size() >= body + 4 + std::stoul(response.substr(length + 15))) {
            break;
          }
        }
      }
    }
    close(fd);
    return response;
  }

  std::string profile_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
  std::optional<AgentWindow> window_;
};

// Four tabs; a middle click on the first closes it, and a click replayed again closes the next
// one, which has slid under the pointer.
class ChromiumTabs : public App {
 public:
  bool start(Desktop& desktop) override { return browser_.start(desktop, kTabs); }
  std::vector<std::string> point() const override {
    return {std::to_string(browser_.window().x + 140), std::to_string(browser_.window().y + 20)};
  }
  int count() override {
    const int open = browser_.tabs_();
    return open < 0 ? kTabs : kTabs - open;
  }

 private:
  static constexpr int kTabs = 4;
  Chromium browser_;
};

// --- one short middle click

struct ClickCase {
  const char* name;
  std::function<std::unique_ptr<App>(Desktop&)> make;
};

void PrintTo(const ClickCase& c, std::ostream* os) { *os << c.name; }

const ClickCase kClickCases[] = {
    {"XtermPastesOnce", [](Desktop&) { return std::make_unique<XtermPastes>(); }},
    {"MousepadPastesOnce", [](Desktop& d) { return std::make_unique<Mousepad>(d); }},
    {"ChromiumClosesOneTab", [](Desktop&) { return std::make_unique<ChromiumTabs>(); }},
};

class ShortClickTest : public testing::TestWithParam<std::tuple<WindowManager, ClickCase, bool>> {};

// A 40 ms middle click is one ordinary middle click to the application: one paste, one tab
// closed, whether the agent runs or not.
TEST_P(ShortClickTest, ReachesTheApplicationAsOneClick) {
  const auto& [wm, c, withAgent] = GetParam();
  Desktop desktop(wm);
  ASSERT_TRUE(desktop.ok()) << desktop.failure();
  desktop.writeSettings("[General]\nsounds=bool:false\n");
  desktop.select(kSelected);
  auto app = c.make(desktop);
  ASSERT_TRUE(app->start(desktop));
  std::unique_ptr<Process> agent;
  if (withAgent) {
    agent = desktop.startAgent();
  } else {
    // What the user would see before the click, to check that the application is set up as
    // the test takes it to be.
    std::filesystem::create_directories(MURMURVANE_SCREENSHOT_DIR);
    desktop.screenshot(std::string(MURMURVANE_SCREENSHOT_DIR) + "/apps-" + c.name + "-" + desktopName(wm) + ".png");
  }
  const auto at = app->point();
  desktop.mouse({"move", at[0], at[1], "click", "2", "40"});
  EXPECT_EQ(settledCount([&] { return app->count(); }, 1), 1) << (agent ? agent->errorOutput() : "");
}

INSTANTIATE_TEST_SUITE_P(Apps, ShortClickTest,
                         testing::Combine(testing::ValuesIn(kWindowManagers), testing::ValuesIn(kClickCases),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<ShortClickTest::ParamType>& info) {
                           return std::string(std::get<1>(info.param).name) +
                                  (std::get<2>(info.param) ? "_WithTheAgent_" : "_WithoutTheAgent_") +
                                  desktopName(std::get<0>(info.param));
                         });

// --- holds over xterm: nothing of the middle button is pasted

struct HoldCase {
  const char* name;
  const char* settings;
  bool audioServer;  // a recording runs; without one every start fails and the HUD says why
  std::vector<std::string> whileShown;  // user steps once the HUD shows, before the release
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

const HoldCase kHoldCases[] = {
    {"EscapeCancelsAndTheReleaseInsertsNothing", "[General]\nsounds=bool:false\nclickToFocus=bool:false\n", true,
     {"key Escape"}},
    {"FailedStartThenReleaseInsertsNothing", "[General]\nsounds=bool:false\nclickToFocus=bool:false\n", false, {}},
    // The agent clicks to focus the application under the pointer at the hold: xterm gets that
    // left click, never the middle release after it, which would paste.
    {"ClickToFocusHoldPastesNothing", "[General]\nsounds=bool:false\n", false, {}},
};

class XtermHoldTest : public testing::TestWithParam<std::tuple<WindowManager, HoldCase>> {};

TEST_P(XtermHoldTest, InsertsNothing) {
  const auto& [wm, c] = GetParam();
  Desktop desktop(wm);
  ASSERT_TRUE(desktop.ok()) << desktop.failure();
  std::optional<PulseServer> audio;
  if (c.audioServer) {
    audio.emplace(PulseServer::Setup{});
    ASSERT_TRUE(audio->ready()) << audio->log();
    desktop.setEnv("PULSE_SERVER", audio->address());
  }
  desktop.writeSettings(c.settings);
  desktop.select(kSelected);
  XtermPastes xterm;
  ASSERT_TRUE(xterm.start(desktop));
  auto agent = desktop.startAgent();
  const auto at = xterm.point();
  desktop.mouse({"move", at[0], at[1], "press", "2"});
  EXPECT_TRUE(desktop.waitForWindow("hud", 10s)) << "the hold showed no HUD" << agent->errorOutput();
  desktop.user(c.whileShown);
  desktop.mouse({"sleep", "300", "release", "2"});
  EXPECT_EQ(settledCount([&] { return xterm.count(); }, 0), 0) << agent->errorOutput();
}

INSTANTIATE_TEST_SUITE_P(Apps, XtermHoldTest,
                         testing::Combine(testing::ValuesIn(kWindowManagers), testing::ValuesIn(kHoldCases)),
                         [](const testing::TestParamInfo<XtermHoldTest::ParamType>& info) {
                           return std::string(std::get<1>(info.param).name) + "_" +
                                  desktopName(std::get<0>(info.param));
                         });

// --- terminals: their own keys, and the words typed where no key pastes the clipboard

struct TerminalCase {
  const char* name;
  const char* program;
  bool typed;  // no key of its own pastes the CLIPBOARD: a dictation is typed
};

void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.name; }

const TerminalCase kTerminals[] = {
    {"Xterm", "xterm", true},
    {"XfceTerminal", "xfce4-terminal", false},
};

class TerminalTest : public testing::TestWithParam<std::tuple<WindowManager, TerminalCase>> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    desktop.writeSettings("[General]\nsounds=bool:false\n");
    terminal = std::make_unique<Terminal>(desktop, std::get<1>(GetParam()).program, kShown);
    ASSERT_TRUE(terminal->ok());
    // The user works in the terminal: the window manager gave it the focus when it came up.
    const AgentWindow& w = terminal->window();
    desktop.mouse({"move", std::to_string(w.x + w.width / 2), std::to_string(w.y + w.height / 2)});
  }

  static constexpr char kShown[] = "shown-in-the-terminal";
  Desktop desktop{std::get<0>(GetParam())};
  std::unique_ptr<Terminal> terminal;
};

// What the terminal's program was given, once it has stopped changing.
std::string settledInput(const Terminal& terminal, size_t atLeast) {
  std::string now = terminal.received();
  settledCount([&] {
    now = terminal.received();
    return static_cast<int>(now.size());
  }, static_cast<int>(atLeast), 10s, 1000ms);
  return now;
}

// A dictation in paste mode (the default): xterm, which pastes the CLIPBOARD from no key, gets
// the words typed and the clipboard is never touched; xfce4-terminal gets them pasted with its
// Control+Shift+V, and the user's clip comes back after. Either way the program in the terminal
// reads exactly the words.
TEST_P(TerminalTest, ADictationArrivesWhole) {
  const TerminalCase& c = std::get<1>(GetParam());
  desktop.copy("user text");
  SelectionWatch clipboard(desktop.env().at("DISPLAY"));
  ASSERT_TRUE(clipboard.ok());
  Process tool({X11_CORE_TOOL_PATH, "insert", "dictated words "}, desktop.env());
  ASSERT_EQ(tool.readLine(15s), "inserted") << tool.errorOutput();
  EXPECT_EQ(settledInput(*terminal, 15), "dictated words ") << tool.errorOutput();
  if (c.typed) {
    EXPECT_EQ(clipboard.changes().size(), 0u) << "the clipboard was touched";
  } else {
    // The words went on it, and the user's clip came back after the terminal read them.
    EXPECT_GE(clipboard.changes().size(), 2u);
  }
  EXPECT_EQ(desktop.clipboard(), "user text");
}

// The palette's keys in a real terminal. No key gives the program a control character but the
// key's own (Tab, Return, the ESC that starts a key's sequence); the keys the terminal has no
// binding for are faded and send nothing. Where the terminal copies to the CLIPBOARD from a key
// (Control+Shift+A and +C in xfce4-terminal), Select all and Copy put what it shows there.
TEST_P(TerminalTest, PaletteKeysGiveTheProgramNoControlCharacters) {
  const TerminalCase& c = std::get<1>(GetParam());
  desktop.copy("user text");
  auto agent = desktop.startAgent();
  const AgentWindow& w = terminal->window();
  chord(desktop, w.x + w.width / 2, w.y + 40);
  auto palette = desktop.waitForWindow("palette");
  ASSERT_TRUE(palette) << agent->errorOutput();
  click(desktop, keyCentre(*palette, "Select all"));
  click(desktop, keyCentre(*palette, "Copy"));
  std::optional<std::string> copied;
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
    copied = desktop.clipboard();
    if (!c.typed && copied != "user text") break;
    if (c.typed) break;
    std::this_thread::sleep_for(100ms);
  }
  if (c.typed) {
    EXPECT_EQ(copied, "user text");
  } else {
    ASSERT_TRUE(copied);
    EXPECT_NE(copied->find(kShown), std::string::npos) << *copied;
  }
  // Every key but those that open or close windows.
  const char* keys[] = {"Esc",   "Tab", "⇧Tab", "⌫ Delete", "⌥⌫ Word",    "⌦",        "Space", "↩ Enter",
                        "←",     "↑",   "↓",    "→",        "Line start", "Line end", "Cut",   "Undo",
                        "Redo",  "Save"};
  for (const char* key : keys) click(desktop, keyCentre(*palette, key));
  const std::string got = settledInput(*terminal, 1);
  for (unsigned char byte : got) {
    EXPECT_TRUE(byte >= 0x20 || byte == 0x09 || byte == 0x0d || byte == 0x1b)
        << "control character 0x" << std::hex << int(byte) << " in what the terminal's program read";
  }
  EXPECT_NE(got.find('\r'), std::string::npos) << "Enter did not arrive";
}

// The chooser's pick goes into the terminal the way it pastes: with Control+Shift+V in
// xfce4-terminal; in xterm, through PRIMARY, which its Shift+Insert pastes.
TEST_P(TerminalTest, TheChoosersPickIsPasted) {
  auto agent = desktop.startAgent();
  desktop.copy("first pick");
  std::this_thread::sleep_for(600ms);
  desktop.copy("second pick");
  std::this_thread::sleep_for(600ms);
  const AgentWindow& w = terminal->window();
  chord(desktop, w.x + w.width / 2, w.y + 40);
  auto palette = desktop.waitForWindow("palette");
  ASSERT_TRUE(palette) << agent->errorOutput();
  click(desktop, keyCentre(*palette, "Paste…"));
  auto chooser = desktop.waitForWindow("chooser");
  ASSERT_TRUE(chooser) << agent->errorOutput();
  click(desktop, chooserRowCentre(*chooser, 1));
  EXPECT_EQ(settledInput(*terminal, 10), "first pick") << agent->errorOutput();
  EXPECT_EQ(desktop.clipboard(), "first pick");
}

INSTANTIATE_TEST_SUITE_P(Apps, TerminalTest,
                         testing::Combine(testing::Values(WindowManager::Openbox, WindowManager::Xfwm4),
                                          testing::ValuesIn(kTerminals)),
                         [](const testing::TestParamInfo<TerminalTest::ParamType>& info) {
                           return std::string(std::get<1>(info.param).name) + "_" +
                                  desktopName(std::get<0>(info.param));
                         });

// --- a middle drag: the browser's autoscroll

class AutoscrollTest : public testing::TestWithParam<WindowManager> {};

// How far a middle drag scrolls the page: the press, well over the drag threshold within
// 0.15 s, on at an even pace for a second, the release. Autoscroll runs from the press to the
// release, at a speed set by the pointer's distance from where the press was.
int dragScroll(Desktop& desktop, Chromium& browser) {
  const AgentWindow& w = browser.window();
  const std::string x = std::to_string(w.x + w.width / 2);
  const int y = w.y + 400;
  const int before = settledCount([&] { return browser.titleValue(desktop, "scroll"); }, 0, 5s, 500ms);
  desktop.mouse({"move", x, std::to_string(y), "press", "2", "glide", x, std::to_string(y + 30), "3", "150", "glide",
                 x, std::to_string(y + 200), "20", "1000", "release", "2"});
  const int after = settledCount([&] { return browser.titleValue(desktop, "scroll"); }, 0, 10s, 1000ms);
  // A click now ends an autoscroll that a lone click would have left running.
  desktop.mouse({"move", x, std::to_string(y), "click", "1"});
  return after - before;
}

// The page scrolls about as far with the agent as without it. The agent may hand the press
// over only once the pointer has moved past its threshold, so autoscroll may start a little
// later and end a little shorter; a drag eaten or turned into a click scrolls nothing.
TEST_P(AutoscrollTest, MiddleDragScrollsAsFarAsWithoutTheAgent) {
  Desktop desktop(GetParam());
  ASSERT_TRUE(desktop.ok()) << desktop.failure();
  desktop.writeSettings("[General]\nsounds=bool:false\n");
  Chromium browser;
  ASSERT_TRUE(browser.start(desktop, 1));
  const int without = dragScroll(desktop, browser);
  ASSERT_GT(without, 200) << "the page did not autoscroll even without the agent: " << browser.title(desktop);
  auto agent = desktop.startAgent();
  const int with = dragScroll(desktop, browser);
  std::printf("[ apps ] a middle drag scrolled %d px without the agent, %d px with it (%s)\n", without, with,
              desktopName(GetParam()).c_str());
  EXPECT_GE(with, without * 4 / 10) << agent->errorOutput();
  EXPECT_LE(with, without * 5 / 2) << agent->errorOutput();
}

INSTANTIATE_TEST_SUITE_P(Apps, AutoscrollTest, testing::ValuesIn(kWindowManagers),
                         [](const testing::TestParamInfo<WindowManager>& info) { return desktopName(info.param); });

}  // namespace
}  // namespace mv::x11test
