#include "x11_desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// After gtest: Xlib's macros (None, Bool...) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace mv::x11test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kSentinelEnd[] = "key-release F12 -";
constexpr char kAgentClass[] = "murmurvane";

// Windows come and go while the tree is walked; a request about one that has just gone is no
// failure of the test.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::string windowText(Display* d, unsigned long window, unsigned long property, unsigned long type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string text;
  if (XGetWindowProperty(d, window, property, 0, 4096, False, type, &actual, &format, &count, &after, &data) ==
          Success &&
      data && format == 8) {
    text.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data) XFree(data);
  return text;
}

namespace {

// The title as window managers read it: _NET_WM_NAME, else WM_NAME (Qt leaves WM_NAME empty
// on some windows, its menus among them).
std::string windowName(Display* d, Window w) {
  std::string name = windowText(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False));
  if (!name.empty()) return name;
  char* fetched = nullptr;
  if (XFetchName(d, w, &fetched) && fetched) {
    name = fetched;
    XFree(fetched);
  }
  return name;
}

std::string windowRole(Display* d, Window w) {
  return windowText(d, w, XInternAtom(d, "WM_WINDOW_ROLE", False), XA_STRING);
}

void collect(Display* d, Window root, Window w, bool topLevel, std::vector<AgentWindow>& out) {
  Window rootReturn = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &rootReturn, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) {
    const Window child = children[i];
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, child, &attributes) || attributes.map_state != IsViewable) continue;
    XClassHint hint{};
    bool ours = false;
    if (XGetClassHint(d, child, &hint)) {
      ours = hint.res_class && std::string(hint.res_class) == kAgentClass;
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    if (ours) {
      AgentWindow found;
      found.id = child;
      // A panel says what it shows in its title; its role is its identifier.
      found.name = windowRole(d, child);
      if (found.name.empty()) found.name = windowName(d, child);
      Window ignored = 0;
      XTranslateCoordinates(d, child, root, 0, 0, &found.x, &found.y, &ignored);
      found.width = attributes.width;
      found.height = attributes.height;
      found.topLevel = topLevel;
      out.push_back(found);
    }
    collect(d, root, child, false, out);
  }
  if (children) XFree(children);
}

std::string stateName(const std::vector<std::string>& held) {
  std::string out;
  for (const char* name : {"Control_L", "Alt_L", "Shift_L", "Super_L"}) {
    if (std::find(held.begin(), held.end(), name) == held.end()) continue;
    if (!out.empty()) out += '+';
    std::string word = name;
    word = word.substr(0, word.find('_'));
    for (auto& ch : word) ch = static_cast<char>(std::tolower(ch));
    out += word;
  }
  return out.empty() ? "-" : out;
}

}  // namespace

Desktop::Desktop() {
  std::filesystem::create_directories(home_.path() + "/config/murmurvane");
  std::filesystem::create_directories(home_.path() + "/run");
  chmod((home_.path() + "/run").c_str(), 0700);
  // No audio server: every recording fails to start, whatever else runs on the machine.
  env_ = {{"DISPLAY", server_.display()},
          {"HOME", home_.path()},
          {"XDG_CONFIG_HOME", home_.path() + "/config"},
          {"XDG_DATA_HOME", home_.path() + "/data"},
          {"XDG_RUNTIME_DIR", home_.path() + "/run"},
          {"PULSE_SERVER", "unix:" + home_.path() + "/run/no-audio-server"}};
}

Desktop::~Desktop() {
  if (display_) XCloseDisplay(display_);
}

void Desktop::writeSettings(const std::string& ini) {
  std::ofstream(home_.path() + "/config/murmurvane/murmurvane.ini") << ini;
}

std::string Desktop::readSettings() const {
  std::ifstream in(home_.path() + "/config/murmurvane/murmurvane.ini");
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

Process& Desktop::startTarget(const std::vector<std::string>& extra) {
  std::vector<std::string> argv{X11_TARGET_PATH};
  argv.insert(argv.end(), extra.begin(), extra.end());
  target_ = std::make_unique<Process>(argv, env_);
  EXPECT_EQ(target_->readLine(10s), "ready");
  return *target_;
}

std::unique_ptr<Process> Desktop::startAgent() {
  auto agent = std::make_unique<Process>(std::vector<std::string>{MURMURVANE_AGENT_PATH, "--print-ready"}, env_);
  EXPECT_EQ(agent->readLine(15s), "ready") << agent->errorOutput();
  return agent;
}

void Desktop::startTray() {
  tray_ = std::make_unique<Process>(std::vector<std::string>{"trayer", "--edge", "top", "--align", "right",
                                                             "--widthtype", "pixel", "--width", "120", "--height",
                                                             "28", "--transparent", "false", "--tint", "0x303030"},
                                    env_);
  Display* d = connection();
  ASSERT_TRUE(d);
  const Atom selection = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
  const auto deadline = Clock::now() + 10s;
  while (XGetSelectionOwner(d, selection) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_NE(XGetSelectionOwner(d, selection), 0u) << "trayer did not take the tray: " << tray_->errorOutput();
}

void Desktop::xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  ASSERT_EQ(run(args, env_), 0);
}

void Desktop::click(int x, int y, int count, int button) {
  std::vector<std::string> args{"mousemove", std::to_string(x), std::to_string(y), "click"};
  // Well inside the double-click interval, yet two clicks a person could make.
  if (count > 1) args.insert(args.end(), {"--repeat", std::to_string(count), "--delay", "80"});
  args.push_back(std::to_string(button));
  xdotool(args);
}

std::vector<std::string> Desktop::received() {
  std::this_thread::sleep_for(300ms);
  xdotool({"key", "F12"});
  auto lines = target_->readUntil(kSentinelEnd, 10s);
  if (!lines) return {"(no sentinel)"};
  lines->resize(lines->size() - 2);  // the F12 press and release
  return *lines;
}

Display* Desktop::connection() {
  if (!display_ && ok()) {
    XSetErrorHandler(&ignoreErrors);
    display_ = XOpenDisplay(server_.display().c_str());
  }
  return display_;
}

std::vector<AgentWindow> Desktop::agentWindows() {
  std::vector<AgentWindow> out;
  Display* d = connection();
  if (!d) return out;
  XSync(d, False);
  collect(d, DefaultRootWindow(d), DefaultRootWindow(d), true, out);
  return out;
}

std::optional<AgentWindow> Desktop::waitForWindow(const std::string& name, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    for (const AgentWindow& w : agentWindows()) {
      if (w.topLevel && w.name == name) return w;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

bool Desktop::waitUntilHidden(const std::string& name, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto windows = agentWindows();
    if (std::none_of(windows.begin(), windows.end(),
                     [&](const AgentWindow& w) { return w.topLevel && w.name == name; })) {
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

unsigned long Desktop::inputFocus() {
  Display* d = connection();
  if (!d) return 0;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  return focus;
}

void Desktop::copy(const std::string& text) {
  const std::string file = home_.path() + "/copy-" + std::to_string(++copies_) + ".txt";
  std::ofstream(file, std::ios::binary) << text;
  // xclip forks a child that owns the selection; the parent may exit before the child has it.
  ASSERT_EQ(run({"xclip", "-selection", "clipboard", "-i", file}, env_), 0);
  const auto deadline = Clock::now() + 5s;
  while (clipboard() != text) {
    ASSERT_LT(Clock::now(), deadline) << "xclip does not serve the copy";
    std::this_thread::sleep_for(20ms);
  }
}

std::optional<std::string> Desktop::clipboard() {
  Process reader({"xclip", "-selection", "clipboard", "-o"}, env_);
  auto text = reader.readAll(5s);
  if (reader.wait(5s) != 0) return std::nullopt;
  return text;
}

bool Desktop::screenshot(const std::string& path) { return run({"import", "-window", "root", path}, env_) == 0; }

std::vector<std::string> strokeLines(const std::vector<std::string>& modifiers, const std::string& key,
                                     const std::string& text) {
  std::vector<std::string> lines;
  std::vector<std::string> held;
  for (const auto& m : modifiers) {
    lines.push_back("key-press " + m + " " + stateName(held));
    held.push_back(m);
  }
  lines.push_back("key-press " + key + " " + stateName(held));
  if (!text.empty()) lines.push_back("text " + text);
  // A modifier key pressed alone is down at its own release.
  held.push_back(key);
  lines.push_back("key-release " + key + " " + stateName(held));
  held.pop_back();
  for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) {
    lines.push_back("key-release " + *m + " " + stateName(held));
    held.erase(std::find(held.begin(), held.end(), *m));
  }
  return lines;
}

const std::string kMixedScriptText =
    "Grüße aus Köln, naïve café; Привет, как дела? Καλημέρα κόσμε. こんにちは世界、日本語の文章です。"
    "안녕하세요 한국어 문장. مرحبا بالعالم. नमस्ते दुनिया। e\u0301 a\u0308 o\u0302\u0323 "
    "👍🏽 👨‍👩‍👧‍👦 🇩🇪 🏳️‍🌈 ✓ ™ € ½\nSecond line: ABC xyz 0123456789 !@#$%^&*()_+-=[]{};':\",./<>?";

}  // namespace mv::x11test
