/*
 * Builds a private X desktop for a test out of child processes, then acts on it and observes it
 * from the outside. The constructor fills one environment map that the later programs are started
 * with, so they share a display, a home and a runtime directory; a step that adds to the map, such
 * as starting a bus, must come before the programs meant to see it. Input goes in through helper
 * programs, while window state is read over the test's own Xlib connection, opened on first use,
 * by walking the window tree. Because the processes run on their own time, most operations poll
 * until a deadline. The free functions at the end work out where to click and which lines a
 * keystroke should produce.
 */
#include "x11_desktop.h"

#include "overlays/key_palette.h"
#include "platform/linux/linux_words.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

// After gtest: Xlib's macros (None, Bool...) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

namespace mv::x11test {

namespace {

using Clock = std::chrono::steady_clock;

// What the target prints last for the F12 tap that received() injects; the "-" says that no
// modifier is held, in the notation of stateName().
constexpr char kSentinelEnd[] = "key-release F12 -";
// Compared whole and case-sensitively with the class half of WM_CLASS in collect().
constexpr char kAgentClass[] = "murmurvane";

// Windows come and go while the tree is walked; a request about one that has just gone is no
// failure of the test.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

// Gives an empty string for a property that is missing, has another type or is not made of 8-bit
// items, so callers can treat "absent" and "empty" alike.
std::string windowText(Display* d, unsigned long window, unsigned long property, unsigned long type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string text;
  // The length is counted in 32-bit units: 4096 asks for at most 16384 bytes, and a longer value
  // is cut there. False leaves the property on the window. On a type mismatch Xlib still reports
  // success but delivers no items.
  if (XGetWindowProperty(d, window, property, 0, 4096, False, type, &actual, &format, &count, &after, &data) ==
          Success &&
      data && format == 8) {
    // Copied by count and not up to the first zero byte, so zero bytes inside the value are kept.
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

// Empty when the window sets no role; collect() then uses the title as the name.
std::string windowRole(Display* d, Window w) {
  return windowText(d, w, XInternAtom(d, "WM_WINDOW_ROLE", False), XA_STRING);
}

// Walks the tree depth first and appends matches to `out`, a parent before its descendants.
// Siblings come in the server's stacking order, bottom first, so a caller that takes the first
// match gets the lowest one.
void collect(Display* d, Window root, Window w, bool topLevel, const std::string& wmClass,
             std::vector<AgentWindow>& out) {
  Window rootReturn = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  // A window that has gone since its parent was listed makes this fail, and its branch is skipped.
  // That works only with the error handler connection() installs, as Xlib's default one ends the
  // process.
  if (!XQueryTree(d, w, &rootReturn, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) {
    const Window child = children[i];
    XWindowAttributes attributes{};
    // A window is viewable only if its ancestors are mapped too, so skipping an unmapped child
    // with its whole branch loses nothing that is on screen.
    if (!XGetWindowAttributes(d, child, &attributes) || attributes.map_state != IsViewable) continue;
    XClassHint hint{};
    bool ours = false;
    bool client = false;
    if (XGetClassHint(d, child, &hint)) {
      // Having any class makes the window a client, even if it is not the wanted one; this decides
      // whether windows inside it still count as top-level.
      client = true;
      ours = hint.res_class && std::string(hint.res_class) == wmClass;
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    if (ours) {
      AgentWindow found;
      found.id = child;
      // A panel says what it shows in its title; its role is its identifier.
      found.title = windowName(d, child);
      found.name = windowRole(d, child);
      if (found.name.empty()) found.name = found.title;
      Window ignored = 0;
      // The attributes give a position relative to the parent, which is a frame once a window
      // manager has reparented the window. Translating the window's own origin gives root
      // coordinates in both cases.
      XTranslateCoordinates(d, child, root, 0, 0, &found.x, &found.y, &ignored);
      found.width = attributes.width;
      found.height = attributes.height;
      found.topLevel = topLevel;
      out.push_back(found);
    }
    // Inside a window manager's frame (which names no class) a window is still top-level;
    // inside another client's window (a tray icon in the tray) it is not.
    collect(d, root, child, topLevel && !client, wmClass, out);
  }
  if (children) XFree(children);
}

// Names the held modifiers in a fixed order whatever the order of pressing: {"Shift_L",
// "Control_L"} gives "control+shift". Keys outside the four are ignored, which lets strokeLines()
// put an ordinary key among the held ones.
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

namespace {

// Well-formed UTF-8 (no overlong form, surrogate or code point past U+10FFFF) without a control
// character.
bool printableUtf8(std::string_view line) {
  // Decodes one character per round. For "ü", bytes C3 BC, the lead gives length 2 and the value
  // 3, and the second byte makes it 3 << 6 | 0x3C = 0xFC, which passes the checks below.
  for (size_t i = 0; i < line.size();) {
    const auto lead = static_cast<unsigned char>(line[i]);
    // C0 and C1 could only begin overlong forms, and F5 and above only code points past the limit.
    // They get length 0 like a stray continuation byte.
    const size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                        : lead >= 0xF0 && lead <= 0xF4   ? 4
                                                                         : 0;
    if (length == 0 || i + length > line.size()) return false;
    // The shift leaves just the payload bits of the lead byte: mask 0x1F for length 2, 0x0F for 3
    // and 0x07 for 4.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(line[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = c << 6 | (next & 0x3F);
    }
    // Indexed by length, the smallest code point that needs that many bytes. E0 80 AF decodes to
    // 0x2F, which is below 0x800, and is refused as overlong.
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    // This covers the C1 range as well as the ASCII controls, so a tab or a carriage return also
    // makes a line unprintable.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    i += length;
  }
  return true;
}

}  // namespace

// Returns the lines that are not complete, printable messages with the agent's prefix. An empty
// line is stray, and so is a last line without its newline, even if well formed: "murmurvane:
// a\nfoo\nmurmurvane: b" gives "foo" and "murmurvane: b".
std::vector<std::string> strayErrorLines(const std::string& errorOutput) {
  std::vector<std::string> stray;
  for (size_t start = 0; start < errorOutput.size();) {
    const size_t end = errorOutput.find('\n', start);
    // Without a newline `end` is npos and the length becomes a huge number, which substr cuts to
    // the rest of the text.
    const std::string line = errorOutput.substr(start, end - start);
    if (end == std::string::npos || line.rfind("murmurvane: ", 0) != 0 || !printableUtf8(line)) stray.push_back(line);
    start = end == std::string::npos ? errorOutput.size() : end + 1;
  }
  return stray;
}

std::string desktopName(WindowManager wm) {
  switch (wm) {
    case WindowManager::Bare: return "bare";
    case WindowManager::Openbox: return "openbox";
    case WindowManager::Xfwm4: return "xfwm4";
  }
  return "?";
}

Desktop::Desktop(WindowManager wm) : wm_(wm) {
  // A program of the desktop's that goes away while the test writes to it is a failure to
  // report, not a silent death of the test.
  std::signal(SIGPIPE, SIG_IGN);
  // The stream in writeSettings() creates a file but no directories, so the settings directory has
  // to exist first.
  std::filesystem::create_directories(home_.path() + "/config/murmurvane");
  std::filesystem::create_directories(home_.path() + "/run");
  // A runtime directory is meant for its user alone, and the mode it was created with depends on
  // the umask, so it is set explicitly.
  chmod((home_.path() + "/run").c_str(), 0700);
  // No audio server: every recording fails to start, whatever else runs on the machine.
  env_ = {{"DISPLAY", server_.display()},
          {"HOME", home_.path()},
          {"XDG_CONFIG_HOME", home_.path() + "/config"},
          {"XDG_DATA_HOME", home_.path() + "/data"},
          {"XDG_RUNTIME_DIR", home_.path() + "/run"},
          {"PULSE_SERVER", "unix:" + home_.path() + "/run/no-audio-server"},
          // GTK applications keep their settings in memory and start no accessibility bus:
          // nothing of theirs outlives the desktop or talks to the machine's session.
          {"GSETTINGS_BACKEND", "memory"},
          {"NO_AT_BRIDGE", "1"}};
  // Without an X server nothing further is started; the object still exists, and connection() then
  // returns null.
  if (!server_.ok()) return;
  startWindowManager();
}

// Returns once the window manager has both taken the screen and mapped a window, or with failure_
// saying what went wrong. The two phases share one limit of 20 seconds.
void Desktop::startWindowManager() {
  std::vector<std::string> argv;
  switch (wm_) {
    case WindowManager::Bare: return;
    // Its own configuration as Debian installs it (/etc/xdg/openbox); no session manager.
    case WindowManager::Openbox: argv = {"openbox", "--sm-disable"}; break;
    // xfwm4 reads its settings through xfconfd, which the session bus starts on demand: a bus
    // of the desktop's own. No compositor (Xvfb has no GL, and frames come from X alone), no
    // session manager.
    case WindowManager::Xfwm4: {
      if (!startSessionBus()) return;
      argv = {"xfwm4", "--compositor=off", "--sm-client-disable"};
      break;
    }
  }
  windowManager_ = std::make_unique<Process>(argv, env_);
  // A window manager owns WM_S0 once it has taken the screen: it then redirects every map and
  // has made its grabs.
  Display* d = connection();
  if (!d) {
    failure_ = "no connection to the X server";
    return;
  }
  const Atom selection = XInternAtom(d, "WM_S0", False);
  const auto deadline = Clock::now() + 20s;
  while (XGetSelectionOwner(d, selection) == 0) {
    // The zero wait only asks whether the process has ended, so a window manager that dies at its
    // start is reported at once and not after the full limit.
    if (Clock::now() >= deadline || windowManager_->wait(0ms)) {
      failure_ = argv[0] + " did not take the screen: " + windowManager_->errorOutput();
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Owning WM_S0 is not yet managing windows: openbox, in the middle of its start, drops a map
  // request that comes before its event loop runs, and that window never shows. A probe window
  // that the window manager maps shows it is up; one it leaves unmapped is tried again.
  for (;;) {
    // Each round uses a new window and gives it up to a second. The limit is looked at only after
    // a round, so at least one probe is tried even if taking the screen used up the time.
    const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(d, probe);
    XSync(d, False);
    bool shown = false;
    for (const auto tryUntil = Clock::now() + 1s; !shown && Clock::now() < tryUntil;) {
      XWindowAttributes attributes{};
      // The map request is redirected to the window manager, so the window turns viewable only
      // when the window manager has acted on it.
      shown = XGetWindowAttributes(d, probe, &attributes) && attributes.map_state == IsViewable;
      if (!shown) std::this_thread::sleep_for(10ms);
    }
    XDestroyWindow(d, probe);
    // Waits until the server has carried out the removal, so that the probe is gone before the
    // test's programs open their windows.
    XSync(d, False);
    if (shown) return;
    if (Clock::now() >= deadline || windowManager_->wait(0ms)) {
      failure_ = argv[0] + " does not map windows: " + windowManager_->errorOutput();
      return;
    }
  }
}

bool Desktop::startSessionBus() {
  if (bus_) return true;
  // --nofork keeps the daemon a direct child that Process can hold on to. --print-address=1 makes
  // it write its address to standard output, which the read below waits for.
  bus_ = std::make_unique<Process>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                               "--address=unix:path=" + home_.path() + "/run/bus"},
      env_);
  auto address = bus_->readLine(10s);
  if (!address || address->empty()) {
    failure_ = "the session bus did not start: " + bus_->errorOutput();
    return false;
  }
  // Reaches only programs started from here on; xfwm4 and the accessibility call are therefore
  // started after the bus.
  env_["DBUS_SESSION_BUS_ADDRESS"] = *address;
  return true;
}

// To be called before startAgent(): the variable set at the end has no effect on a program that
// already runs.
bool Desktop::startAccessibility() {
  if (!startSessionBus()) return false;
  // Asking for the bus's address starts its launcher, which the session bus activates and
  // ends with itself.
  Process call({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus", "--method",
                "org.a11y.Bus.GetAddress"},
               env_);
  // Anything but exit status 0 within 20 seconds counts as a failure to start.
  if (call.wait(20s) != 0) {
    failure_ = "the accessibility bus did not start: " + call.errorOutput();
    return false;
  }
  // Qt registers its programs only for a screen reader that says it runs; the test's is a
  // probe that says nothing.
  env_["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
  return true;
}

// The body runs before the members are destroyed, so the connection is closed while server_ still
// exists.
Desktop::~Desktop() {
  if (display_) XCloseDisplay(display_);
}

// Replaces the whole file. The temporary stream is closed at the end of the statement, so a
// program started next reads the complete text.
void Desktop::writeSettings(const std::string& ini) {
  std::ofstream(home_.path() + "/config/murmurvane/murmurvane.ini") << ini;
}

// A file that does not exist reads as an empty string.
std::string Desktop::readSettings() const {
  std::ifstream in(home_.path() + "/config/murmurvane/murmurvane.ini");
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The target is kept in target_, where received() reads it; a second call replaces it, and the
// reference returned earlier is then dangling.
Process& Desktop::startTarget(const std::vector<std::string>& extra) {
  std::vector<std::string> argv{X11_TARGET_PATH};
  if (wm_ != WindowManager::Bare) argv.push_back("--managed");
  argv.insert(argv.end(), extra.begin(), extra.end());
  target_ = std::make_unique<Process>(argv, env_);
  // EXPECT and not ASSERT, because gtest's ASSERT macros can return only from a void function. The
  // process is handed back even if it never got ready.
  EXPECT_EQ(target_->readLine(10s), "ready");
  return *target_;
}

// Unlike the target, the agent belongs to the caller: it is not kept here, so a test can end it or
// start a second one.
std::unique_ptr<Process> Desktop::startAgent(const std::vector<std::string>& extra) {
  // MURMURVANE_TEST_AGENT runs the tests against another build of the agent (an older one, to
  // see which of them it fails).
  const char* other = std::getenv("MURMURVANE_TEST_AGENT");
  // An empty variable counts as unset.
  std::vector<std::string> argv{other && *other ? other : MURMURVANE_AGENT_PATH, "--print-ready"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto agent = std::make_unique<Process>(argv, env_);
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
  // The selection a system tray for screen 0 owns while it accepts icons. Waiting for it ensures
  // that an agent started afterwards finds a tray.
  const Atom selection = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
  const auto deadline = Clock::now() + 10s;
  while (XGetSelectionOwner(d, selection) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_NE(XGetSelectionOwner(d, selection), 0u) << "trayer did not take the tray: " << tray_->errorOutput();
}

void Desktop::xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  // A failed ASSERT leaves only this method: the test is marked as failed, but the caller goes on
  // with its next statement.
  ASSERT_EQ(run(args, env_), 0);
}

std::unique_ptr<Process> Desktop::start(const std::vector<std::string>& argv) {
  return std::make_unique<Process>(argv, env_);
}

// Hands the whole sequence to one run of the tool, so the starting of processes adds no delay
// between the parts of a gesture.
void Desktop::mouse(const std::vector<std::string>& commands) {
  std::vector<std::string> argv{X11_MOUSE_TOOL_PATH};
  argv.insert(argv.end(), commands.begin(), commands.end());
  Process tool(argv, env_);
  // The limit is long because commands can contain sleeps of their own. Both the "done" line and a
  // zero exit status are required.
  const auto done = tool.readLine(120s);
  ASSERT_EQ(done, "done") << tool.errorOutput();
  ASSERT_EQ(tool.wait(10s), 0);
}

// Runs mixed mouse and keyboard steps in order, joining neighbouring mouse steps into one run.
// {"move 10 20", "click 1 40", "key Return", "release 1"} becomes a mouse run with six words, an
// xdotool run and a second mouse run. Steps are split at white space without quoting, so an
// argument cannot contain a space.
void Desktop::user(const std::vector<std::string>& steps) {
  std::vector<std::string> commands;
  auto flush = [&] {
    if (!commands.empty()) mouse(commands);
    commands.clear();
  };
  for (const std::string& step : steps) {
    std::istringstream words(step);
    std::vector<std::string> split;
    for (std::string w; words >> w;) split.push_back(w);
    if (!split.empty() && (split.front() == "key" || split.front() == "xdotool")) {
      // The mouse steps gathered so far must be carried out before the key, or the order of the
      // steps would change.
      flush();
      // xdotool() puts the program's name in front itself; "key" stays, since it is a command of
      // xdotool.
      if (split.front() == "xdotool") split.erase(split.begin());
      xdotool(split);
    } else {
      commands.insert(commands.end(), split.begin(), split.end());
    }
  }
  flush();
}

// For a double click with button 1 at 5, 6 the tool gets "move 5 6 click 1 40 sleep 80 click 1
// 40".
void Desktop::click(int x, int y, int count, int button) {
  std::vector<std::string> commands{"move", std::to_string(x), std::to_string(y)};
  for (int i = 0; i < count; ++i) {
    // Well inside the double-click interval, yet two clicks a person could make.
    if (i > 0) commands.insert(commands.end(), {"sleep", "80"});
    commands.insert(commands.end(), {"click", std::to_string(button), "40"});
  }
  mouse(commands);
}

// Needs a target that was started and has the keyboard focus, since the F12 goes to the focused
// window. The pause lets input still on its way arrive; the tap then marks the end of what is
// read.
std::vector<std::string> Desktop::received() {
  std::this_thread::sleep_for(300ms);
  xdotool({"key", "F12"});
  auto lines = target_->readUntil(kSentinelEnd, 10s);
  // A recognisable line in place of an empty list, so that a comparison with "nothing received"
  // fails too.
  if (!lines) return {"(no sentinel)"};
  lines->resize(lines->size() - 2);  // the F12 press and release
  return *lines;
}

// Null if the desktop did not start or the display cannot be opened. The connection stays owned by
// the desktop, so callers must not close it.
Display* Desktop::connection() {
  if (!display_ && ok()) {
    // The handler holds for the whole process, other Xlib connections included, and is set before
    // the first request.
    XSetErrorHandler(&ignoreErrors);
    display_ = XOpenDisplay(server_.display().c_str());
  }
  return display_;
}

// A snapshot taken anew at each call: windows that are mapped at this moment, those inside other
// clients included, as topLevel tells. Empty without a connection.
std::vector<AgentWindow> Desktop::agentWindows() {
  std::vector<AgentWindow> out;
  Display* d = connection();
  if (!d) return out;
  XSync(d, False);
  collect(d, DefaultRootWindow(d), DefaultRootWindow(d), true, kAgentClass, out);
  return out;
}

std::vector<AgentWindow> Desktop::windowsOfClass(const std::string& wmClass) {
  std::vector<AgentWindow> out;
  Display* d = connection();
  if (!d) return out;
  XSync(d, False);
  collect(d, DefaultRootWindow(d), DefaultRootWindow(d), true, wmClass, out);
  return out;
}

// Unlike waitForWindow() this accepts windows that are not top-level, and it passes over those at
// most 50 pixels wide. The deadline is checked after a look, so even a zero timeout looks once.
std::optional<AgentWindow> Desktop::waitForClient(const std::string& wmClass,
                                                  const std::function<bool(const AgentWindow&)>& accept,
                                                  std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    for (const AgentWindow& w : windowsOfClass(wmClass)) {
      if (w.width > 50 && accept(w)) return w;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

// The file's path and the text reach the shell as $0 and $1, not as part of the script, so they
// need no quoting. On failure window_ stays unset and the test is marked as failed.
Terminal::Terminal(Desktop& desktop, const std::string& program, const std::string& shown)
    : file_(desktop.home() + "/" + program + "-input") {
  // The program prints `shown`, then takes the terminal's line as it comes, byte by byte.
  const std::vector<std::string> command{"sh", "-c", "printf '%s' \"$1\"; stty raw -echo; exec cat > \"$0\"", file_,
                                         shown};
  std::vector<std::string> argv;
  std::string wmClass;
  if (program == "xfce4-terminal") {
    // Its own instance, not one already serving the session.
    argv = {"xfce4-terminal", "--disable-server", "--geometry", "80x24+0+0", "--hide-menubar", "-T",
            "murmurvane-terminal", "-x"};
    wmClass = "Xfce4-terminal";
  } else {
    argv = {"xterm", "-geometry", "80x24+0+0", "-T", "murmurvane-xterm", "-e"};
    wmClass = "XTerm";
  }
  // Must come last: -x and -e take the rest of the line as the command to run.
  argv.insert(argv.end(), command.begin(), command.end());
  process_ = desktop.start(argv);
  auto window = desktop.waitForClient(wmClass, [](const AgentWindow&) { return true; });
  // The redirection opens the file once the terminal's mode is set.
  const auto deadline = Clock::now() + 20s;
  while (!std::filesystem::exists(file_) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  if (window && std::filesystem::exists(file_)) {
    window_ = window;
  } else {
    ADD_FAILURE() << program << " did not come up: " << process_->errorOutput();
  }
}

// Uses a connection of its own, so its events do not mix with those of the desktop's. If the
// display or the XFixes extension is missing, no changes are reported.
SelectionWatch::SelectionWatch(const std::string& display, const char* selection) {
  display_ = XOpenDisplay(display.c_str());
  int eventBase = 0, errorBase = 0;
  if (!display_ || !XFixesQueryExtension(display_, &eventBase, &errorBase)) return;
  // The three masks cover a new owner, the destruction of the owner's window and the end of the
  // owner's connection, so losing an owner counts as a change as well.
  XFixesSelectSelectionInput(display_, DefaultRootWindow(display_), XInternAtom(display_, selection, False),
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  // Once this returns, the server has the subscription, and a change made right after construction
  // is not missed.
  XSync(display_, False);
}

SelectionWatch::~SelectionWatch() {
  if (display_) XCloseDisplay(display_);
}

// The time kept is when the event was read, not when the selection changed; events that waited in
// the queue get nearly the same time. For close timing, be inside waitForChange() when the change
// happens.
void SelectionWatch::drain() {
  while (display_ && XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    changes_.push_back(Clock::now());
  }
}

// The reference is to the member itself, which later calls extend; take the size or a copy before
// an action to compare with afterwards.
const std::vector<SelectionWatch::TimePoint>& SelectionWatch::changes() {
  drain();
  return changes_;
}

// `seen` is the number of changes already known, and the result is the next one: with 2, the third
// change. Take changes().size() before the action, and a change that happens before this call is
// still found.
std::optional<SelectionWatch::TimePoint> SelectionWatch::waitForChange(size_t seen, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    drain();
    if (changes_.size() > seen) return changes_[seen];
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!display_ || left.count() <= 0) return std::nullopt;
    pollfd p{ConnectionNumber(display_), POLLIN, 0};
    // Sleeps until the connection has data, in slices of at most 50 ms. Events Xlib has already
    // read do not wake poll, which is why the queue is drained first.
    poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
  }
}

// Everything typed since the terminal started, not just what is new since the last call.
std::string Terminal::received() const {
  std::ifstream in(file_, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// `name` is the window's role, or its title if it has no role. Windows embedded in another client,
// such as a tray icon, are not considered.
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

// Unmapped and destroyed windows both count as hidden, and so does one that has not appeared yet;
// wait for it to show first if that matters.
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

// 0 stands for no focus or no connection; X can also report 1 (PointerRoot), where the keyboard
// follows the pointer.
unsigned long Desktop::inputFocus() {
  Display* d = connection();
  if (!d) return 0;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  return focus;
}

void Desktop::copy(const std::string& text) {
  // The counter is shared with select(), so no two copies of a desktop use the same file.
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

std::optional<std::string> Desktop::clipboard() { return selection("clipboard"); }

// One name for each line xclip prints; empty if there is no owner or nothing is read within 5
// seconds.
std::vector<std::string> Desktop::clipboardTargets() {
  Process reader({"xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"}, env_);
  const std::string listed = reader.readAll(5s).value_or("");
  std::vector<std::string> targets;
  std::istringstream lines(listed);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) targets.push_back(line);
  }
  return targets;
}

void Desktop::select(const std::string& text) {
  const std::string file = home_.path() + "/copy-" + std::to_string(++copies_) + ".txt";
  std::ofstream(file, std::ios::binary) << text;
  ASSERT_EQ(run({"xclip", "-selection", "primary", "-i", file}, env_), 0);
  const auto deadline = Clock::now() + 5s;
  while (selection("primary") != text) {
    ASSERT_LT(Clock::now(), deadline) << "xclip does not serve the selection";
    std::this_thread::sleep_for(20ms);
  }
}

// No value means that xclip failed, as it does when nobody owns the selection; a selection holding
// an empty text can thus be told from none.
std::optional<std::string> Desktop::selection(const std::string& name) {
  Process reader({"xclip", "-selection", name, "-o"}, env_);
  // The output is read before the exit is awaited: a program with more output than the pipe holds
  // would otherwise block and never end.
  auto text = reader.readAll(5s);
  if (reader.wait(5s) != 0) return std::nullopt;
  return text;
}

bool Desktop::screenshot(const std::string& path) { return run({"import", "-window", "root", path}, env_) == 0; }

namespace {

// Keeps empty fields: "a", two tabs and "b" give three fields. An empty line gives one empty
// field, so the first field can be read without a check.
std::vector<std::string> tabSeparated(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
    fields.push_back(line.substr(start, tab - start));
  }
  fields.push_back(line.substr(start));
  return fields;
}

}  // namespace

// Empty when the screen reader can be used, otherwise the reason why not, fit for the message of a
// skipped test.
std::string ScreenReader::unavailable() {
  Process check({MURMURVANE_ATSPI_PYTHON, "-c", "import pyatspi"});
  if (check.wait(20s) == 0) return {};
  return std::string("pyatspi is not installed for ") + MURMURVANE_ATSPI_PYTHON +
         " (python3-pyatspi, which scripts/deps.sh installs)";
}

// Runs the script once per request. problem_ is rewritten on every run, so it describes the latest
// one; a failed run returns no lines, whatever it printed.
std::vector<std::string> ScreenReader::probe(const std::vector<std::string>& args) {
  std::vector<std::string> argv{MURMURVANE_ATSPI_PYTHON, ATSPI_PROBE_PATH, "murmurvane"};
  argv.insert(argv.end(), args.begin(), args.end());
  Process process(argv, desktop_.env());
  const auto out = process.readAll(30s);
  const auto status = process.wait(5s);
  problem_ = status == 0 ? std::string() : "atspi_probe failed: " + process.errorOutput();
  std::vector<std::string> lines;
  if (status != 0 || !out) return lines;
  std::istringstream in(*out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<ScreenReader::Object> ScreenReader::tree(const std::string& window) {
  std::vector<Object> objects;
  for (const std::string& line : probe({"tree", window})) {
    const auto fields = tabSeparated(line);
    // One malformed line discards the whole tree, so a test does not compare against a partial
    // one. The first field must be a number, or std::stoi throws.
    if (fields.size() != 4) {
      problem_ = "atspi_probe printed " + line;
      return {};
    }
    Object o{std::stoi(fields[0]), fields[1], fields[2], {}};
    std::istringstream states(fields[3]);
    for (std::string state; std::getline(states, state, ',');) o.states.insert(state);
    objects.push_back(std::move(o));
  }
  return objects;
}

// Success is read from problem_, which probe() has just set; what the script prints is not looked
// at.
bool ScreenReader::press(const std::string& window, const std::string& name) {
  probe({"press", window, name});
  return problem_.empty();
}

// Call it before the action whose events are wanted. It returns true only after the script has
// said that it listens.
bool ScreenReader::listen() {
  const std::vector<std::string> argv{MURMURVANE_ATSPI_PYTHON, ATSPI_PROBE_PATH, "murmurvane", "listen", "600"};
  listener_ = std::make_unique<Process>(argv, desktop_.env());
  if (listener_->readLine(30s) == "listening") return true;
  problem_ = "atspi_probe does not listen: " + listener_->errorOutput();
  return false;
}

// Goes through the events in order and never back: those refused on the way are passed over for
// later calls too. After waiting for B in the sequence A, B, a wait for A needs a new A, so waits
// must follow the order of the events.
std::optional<ScreenReader::Event> ScreenReader::waitFor(const std::function<bool(const Event&)>& accept,
                                                         std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    for (; cursor_ < heard_.size(); ++cursor_) {
      // The cursor moves past the accepted event, so the next wait cannot return it again.
      if (accept(heard_[cursor_])) return heard_[cursor_++];
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto line = listener_ ? listener_->readLine(std::max(left, 0ms)) : std::nullopt;
    if (!line) return std::nullopt;
    const auto fields = tabSeparated(*line);
    // Fields the line lacks become empty strings.
    heard_.push_back(Event{fields[0], fields.size() > 1 ? fields[1] : "", fields.size() > 2 ? fields[2] : ""});
  }
}

// The captions as shown on Linux, in the same rows and positions as KeyPalette::board();
// keyCentre() indexes both with the same numbers.
std::vector<std::vector<std::string>> paletteCaptions() {
  const Words& words = desktop::linuxWords();
  const auto modifiers = words.modifierKeys({});
  // Counts modifier keys over the whole board, not per row: the first one met takes the first
  // caption. If the captions run out, the core's title stays.
  size_t modifier = 0;
  std::vector<std::vector<std::string>> out;
  for (const auto& row : KeyPalette::board()) {
    out.emplace_back();
    for (const KeyPalette::Key& key : row) {
      std::string caption = key.title;
      if (const auto* a = std::get_if<KeyPalette::KeyAction>(&key.action)) {
        caption = words.keyCaption(a->key, a->modifiers, key.title);
      } else if (std::holds_alternative<KeyPalette::ModifierAction>(key.action) && modifier < modifiers.size()) {
        caption = modifiers[modifier++].caption;
      }
      out.back().push_back(std::move(caption));
    }
  }
  return out;
}

// The palette as the core lays it out: a 460 × 214 panel, rows of 34 points from the top with
// margins of 10 and gaps of 6, the keys of a row sharing its width. The core's frames have
// their origin at the panel's bottom-left corner with y up; X's at the top-left with y down.
At keyCentre(const AgentWindow& palette, const std::string& title) {
  constexpr double kPaletteWidth = 460, kPaletteHeight = 214, kPad = 10, kGap = 6, kRowHeight = 34;
  const auto& board = KeyPalette::board();
  const auto shown = paletteCaptions();
  for (size_t i = 0; i < board.size(); ++i) {
    const double n = static_cast<double>(board[i].size());
    // In a row of 10 keys each is (460 - 20 - 54) / 10 = 38.6 wide. The third starts at 10 + 2 ×
    // 44.6 = 99.2, so its centre is at 118 after truncation.
    const double w = (kPaletteWidth - 2 * kPad - kGap * (n - 1)) / n;
    const double row = static_cast<double>(i);
    // For the second row this is 214 - 10 - 68 - 6 = 130. Turned round below, its top is 214 - 164
    // = 50 and its centre 67 from the panel's top edge.
    const double bottom = kPaletteHeight - kPad - kRowHeight * (row + 1) - kGap * row;
    for (size_t j = 0; j < board[i].size(); ++j) {
      // Accepts the core's title or the Linux caption; if several keys match, the first in reading
      // order is taken.
      if (board[i][j].title != title && shown[i][j] != title) continue;
      const double left = kPad + (w + kGap) * static_cast<double>(j);
      const double top = kPaletteHeight - (bottom + kRowHeight);
      return {palette.x + static_cast<int>(left + w / 2), palette.y + static_cast<int>(top + kRowHeight / 2)};
    }
  }
  ADD_FAILURE() << "no key " << title;
  return {0, 0};
}

// Rows 30 high from 36 points below the chooser's top edge.
At chooserRowCentre(const AgentWindow& chooser, int row) {
  // `row` counts from 0 and rows repeat every 34 points: row 0 has its centre 51 below the top
  // edge, row 2 has it at 36 + 68 + 15 = 119.
  return {chooser.x + 8 + 404 / 2, chooser.y + 36 + 34 * row + 15};
}

At chooserCloseCentre(const AgentWindow& chooser) { return {chooser.x + 384 + 14, chooser.y + 8 + 12}; }

// Clicks the left button while the middle one is held. It is one tool run, so the hold is not
// interrupted.
void chord(Desktop& desktop, int x, int y) {
  desktop.mouse({"move", std::to_string(x), std::to_string(y), "press", "2", "click", "1", "release", "2"});
}

// The lines the target should print for one keystroke. Each names the modifiers held before its
// event, as X reports them: Control_L then Shift_L with v gives "key-press Shift_L control",
// "key-press v control+shift" and, at the end, "key-release Control_L control".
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
  // For Super_L pressed alone this gives "key-release Super_L super"; an ordinary key adds nothing
  // to the state.
  lines.push_back("key-release " + key + " " + stateName(held));
  held.pop_back();
  // Modifiers are released in the reverse order of pressing, and each is still in the state at its
  // own release.
  for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) {
    lines.push_back("key-release " + *m + " " + stateName(held));
    held.erase(std::find(held.begin(), held.end(), *m));
  }
  return lines;
}

// Mixes scripts in both directions, characters beyond 16 bits, joined emoji sequences, a line
// break and ASCII punctuation. The combining accents are written as escapes, so that they stay
// separate code points and are not merged into single letters.
const std::string kMixedScriptText =
    "Grüße aus Köln, naïve café; Привет, как дела? Καλημέρα κόσμε. こんにちは世界、日本語の文章です。"
    "안녕하세요 한국어 문장. مرحبا بالعالم. नमस्ते दुनिया। e\u0301 a\u0308 o\u0302\u0323 "
    "👍🏽 👨‍👩‍👧‍👦 🇩🇪 🏳️‍🌈 ✓ ™ € ½\nSecond line: ABC xyz 0123456789 !@#$%^&*()_+-=[]{};':\",./<>?";

}  // namespace mv::x11test
