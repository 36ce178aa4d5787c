// How fast the X11 agent goes away, on a private Xvfb with trayer as its tray: from SIGTERM to
// the process's end, from the Return that chooses "Quit" in its tray menu to its end, and from
// the start of a second agent in the same session to its end with the "already running"
// message. Each is timed right after "ready" (the speech model still loading) and once the
// agent has settled (the model loaded); SIGTERM also in a recording, with the microphone
// stream open; SIGINT and SIGHUP once settled; and SIGTERM where the main thread cannot quit:
// while the start probes a session bus that never answers, and with the X server stopped. Everything runs without an audio server and again with a private PulseAudio
// daemon. After every exit the bench checks that the agent left nothing behind: its status,
// the keyboard mapping, no process of its own (the bench is their subreaper), no client of
// the audio server. MURMURVANE_TEST_AGENT times another build of the agent, as in the tests.
//
//   exit_bench [--runs N]
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pulse_server.h"
#include "summary.h"
#include "x11_harness.h"

// After the harness and the standard library: Xlib's macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace mv::x11test {
namespace {

using Clock = std::chrono::steady_clock;
using testing_support::PulseServer;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// utime + stime of the whole process, in clock ticks.
long long cpuTicks(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i == 14 || i == 15) ticks += std::atoll(field.c_str());
  }
  return ticks;
}


struct AgentWindow {
  unsigned long id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  bool topLevel = true;
};

int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// The agent's viewable windows: a child of the root is a top-level one (a menu, a panel),
// one inside another client's window is the tray icon.
void collect(Display* d, Window w, bool topLevel, std::vector<AgentWindow>& out) {
  Window rootReturn = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &rootReturn, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    XClassHint hint{};
    bool client = false, ours = false;
    if (XGetClassHint(d, children[i], &hint)) {
      client = true;
      ours = hint.res_class && std::string(hint.res_class) == "murmurvane";
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    if (ours) {
      AgentWindow found{children[i], 0, 0, attributes.width, attributes.height, topLevel};
      Window ignored = 0;
      XTranslateCoordinates(d, children[i], DefaultRootWindow(d), 0, 0, &found.x, &found.y, &ignored);
      out.push_back(found);
    }
    collect(d, children[i], topLevel && !client, out);
  }
  if (children) XFree(children);
}

std::vector<AgentWindow> agentWindows(Display* d) {
  XSync(d, False);
  std::vector<AgentWindow> out;
  collect(d, DefaultRootWindow(d), true, out);
  return out;
}

std::vector<KeySym> keyboardMapping(Display* d) {
  int minCode = 0, maxCode = 0, per = 0;
  XDisplayKeycodes(d, &minCode, &maxCode);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &per);
  std::vector<KeySym> out(map, map + (maxCode - minCode + 1) * per);
  XFree(map);
  return out;
}

// A private X server with trayer as its tray, a home of its own and, when asked, a private
// PulseAudio daemon as the audio server (else an address where none answers).
class Desk {
 public:
  explicit Desk(bool withAudio) {
    if (withAudio) pulse_.emplace(PulseServer::Setup{});
    env_ = {{"DISPLAY", server_.display()},
            {"HOME", home_.path()},
            {"XDG_CONFIG_HOME", home_.path() + "/config"},
            {"XDG_DATA_HOME", home_.path() + "/data"},
            {"XDG_RUNTIME_DIR", home_.path()},
            {"PULSE_SERVER", pulse_ ? pulse_->address() : "unix:" + home_.path() + "/no-audio-server"}};
    if (!server_.ok() || (pulse_ && !pulse_->ready())) return;
    display_ = XOpenDisplay(server_.display().c_str());
    if (!display_) return;
    XSetErrorHandler(&ignoreErrors);
    tray_.emplace(std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                           "--width", "120", "--height", "28"},
                  env_);
    const Atom selection = XInternAtom(display_, "_NET_SYSTEM_TRAY_S0", False);
    for (auto deadline = Clock::now() + 10s; XGetSelectionOwner(display_, selection) == 0;) {
      if (Clock::now() > deadline) return;
      std::this_thread::sleep_for(20ms);
    }
    keymap_ = keyboardMapping(display_);
    ok_ = true;
  }
  ~Desk() {
    if (display_) XCloseDisplay(display_);
  }
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  bool ok() const { return ok_; }
  bool withAudio() const { return pulse_.has_value(); }
  const std::map<std::string, std::string>& env() const { return env_; }
  Display* display() const { return display_; }
  pid_t serverPid() const { return server_.pid(); }
  const std::string& home() const { return home_.path(); }

  // The user's mouse (x11_mouse_tool's commands).
  bool mouse(const std::vector<std::string>& commands) {
    std::vector<std::string> argv{X11_MOUSE_TOOL_PATH};
    argv.insert(argv.end(), commands.begin(), commands.end());
    Process tool(argv, env_);
    return tool.readLine(30s) == "done" && tool.wait(10s) == 0;
  }

  // pactl's short listing of `what` (clients, source-outputs), one line each.
  std::vector<std::string> audioList(const std::string& what) {
    std::vector<std::string> lines;
    if (!pulse_) return lines;
    Process pactl({"pactl", "-s", pulse_->address(), "list", "short", what}, env_);
    std::istringstream all(pactl.readAll(10s).value_or(""));
    for (std::string line; std::getline(all, line);) {
      if (!line.empty()) lines.push_back(line);
    }
    pactl.wait(5s);
    return lines;
  }

  // What the agent may have left behind once it is gone; empty when nothing.
  std::string leftovers(const std::set<pid_t>& known) {
    std::string out;
    if (keyboardMapping(display_) != keymap_) out += " the keyboard mapping changed;";
    // Reaped (and ended when still running), so that the next run starts clean.
    for (pid_t child : childrenOf(::getpid())) {
      if (known.count(child)) continue;
      std::string name = slurp("/proc/" + std::to_string(child) + "/comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      out += " process " + std::to_string(child) + " (" + name + ");";
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    for (const std::string& client : audioList("clients")) {
      if (client.find("pactl") == std::string::npos) out += " audio client " + client + ";";
    }
    return out;
  }

 private:
  XServer server_;
  TempDir home_;
  std::optional<PulseServer> pulse_;
  std::map<std::string, std::string> env_;
  std::optional<Process> tray_;
  Display* display_ = nullptr;
  std::vector<KeySym> keymap_;
  bool ok_ = false;
};

// Until the agent has no child (the model probe) and spends no CPU for 300 ms: the model has
// loaded and start-up is over.
bool settle(pid_t agent) {
  const auto deadline = Clock::now() + 30s;
  long long last = cpuTicks(agent);
  auto quietSince = Clock::now();
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    const long long now = cpuTicks(agent);
    if (now != last || !childrenOf(agent).empty()) {
      last = now;
      quietSince = Clock::now();
    } else if (Clock::now() - quietSince >= 300ms) {
      return true;
    }
  }
  return false;
}

// The tray icon once trayer has put it in its place (where it has stayed for 300 ms).
std::optional<AgentWindow> trayIcon(Display* d) {
  std::optional<AgentWindow> last;
  auto since = Clock::now();
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    std::optional<AgentWindow> icon;
    for (const AgentWindow& w : agentWindows(d)) {
      if (!w.topLevel && w.width > 0) icon = w;
    }
    const bool same = icon && last && icon->x == last->x && icon->y == last->y && icon->width == last->width;
    if (!same) {
      last = icon;
      since = Clock::now();
    } else if (Clock::now() - since >= 300ms) {
      return icon;
    }
  }
  return std::nullopt;
}

void key(Display* d, const char* name, bool down) {
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XStringToKeysym(name)), down, CurrentTime);
  XSync(d, False);
}

// One run's figure in ms, or nothing when it could not be taken (the reason on stderr).
using Run = std::function<std::optional<double>(Desk&)>;

std::string agentPath() {
  const char* other = std::getenv("MURMURVANE_TEST_AGENT");
  return other && *other ? other : MURMURVANE_AGENT_PATH;
}

struct Agent {
  std::unique_ptr<Process> process;
  std::set<pid_t> known;  // the bench's children beside the agent
};

std::optional<Agent> startAgent(Desk& desk, const std::map<std::string, std::string>& extraEnv = {},
                                bool waitReady = true) {
  Agent agent;
  agent.known = childrenOf(::getpid());
  auto env = desk.env();
  for (const auto& [name, value] : extraEnv) env[name] = value;
  agent.process = std::make_unique<Process>(std::vector<std::string>{agentPath(), "--print-ready"}, env);
  if (waitReady && agent.process->readLine(15s) != "ready") {
    std::fprintf(stderr, "exit_bench: the agent did not start: %s", agent.process->errorOutput().c_str());
    return std::nullopt;
  }
  return agent;
}

// Times from `since` to the agent's end and checks what it left.
std::optional<double> timeExit(Desk& desk, Agent& agent, Clock::time_point since) {
  const auto ended = awaitExit(agent.process->pid(), 10s);
  if (!ended) {
    std::fprintf(stderr, "exit_bench: the agent did not exit\n");
    return std::nullopt;
  }
  const auto status = agent.process->wait(1s);
  if (status != 0) {
    std::fprintf(stderr, "exit_bench: exit status %d: %s", status.value_or(-1), agent.process->errorOutput().c_str());
  }
  if (const std::string left = desk.leftovers(agent.known); !left.empty()) {
    std::fprintf(stderr, "exit_bench: left behind:%s\n", left.c_str());
  }
  return ms(*ended - since);
}

std::optional<double> quitBy(Desk& desk, int sig, bool settled) {
  auto agent = startAgent(desk);
  if (!agent || (settled && !settle(agent->process->pid()))) return std::nullopt;
  const auto t0 = Clock::now();
  agent->process->signal(sig);
  return timeExit(desk, *agent, t0);
}

std::optional<double> sigterm(Desk& desk, bool settled) { return quitBy(desk, SIGTERM, settled); }

// A session bus that takes connections into its backlog and never answers: SIGTERM 0.5 s
// into the start, while the agent waits for the bus's answer.
std::optional<double> sigtermProbingASilentBus(Desk& desk) {
  const std::string path = desk.home() + "/silent-bus";
  ::unlink(path.c_str());
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(server, 16) != 0) {
    std::fprintf(stderr, "exit_bench: no silent bus: %s\n", std::strerror(errno));
    if (server >= 0) ::close(server);
    return std::nullopt;
  }
  auto agent = startAgent(desk, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path}}, false);
  std::optional<double> figure;
  if (agent) {
    std::this_thread::sleep_for(500ms);
    const auto t0 = Clock::now();
    agent->process->signal(SIGTERM);
    figure = timeExit(desk, *agent, t0);
  }
  ::close(server);
  return figure;
}

// The X server stopped under a settled agent: everything its quit asks of the server waits.
std::optional<double> sigtermWithTheServerStopped(Desk& desk) {
  auto agent = startAgent(desk);
  if (!agent || !settle(agent->process->pid())) return std::nullopt;
  ::kill(desk.serverPid(), SIGSTOP);
  std::this_thread::sleep_for(100ms);
  const auto t0 = Clock::now();
  agent->process->signal(SIGTERM);
  const auto ended = awaitExit(agent->process->pid(), 10s);
  ::kill(desk.serverPid(), SIGCONT);
  if (!ended) {
    std::fprintf(stderr, "exit_bench: the agent did not exit\n");
    return std::nullopt;
  }
  agent->process->wait(1s);
  if (const std::string left = desk.leftovers(agent->known); !left.empty()) {
    std::fprintf(stderr, "exit_bench: left behind:%s\n", left.c_str());
  }
  return ms(*ended - t0);
}

// A hold of the middle button until a recording stream is open, then SIGTERM.
std::optional<double> sigtermRecording(Desk& desk) {
  auto agent = startAgent(desk);
  if (!agent || !settle(agent->process->pid())) return std::nullopt;
  if (!desk.mouse({"move", "500", "400", "press", "2"})) return std::nullopt;
  bool recording = false;
  for (auto deadline = Clock::now() + 5s; !recording && Clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
    recording = !desk.audioList("source-outputs").empty();
  }
  if (!recording) {
    std::fprintf(stderr, "exit_bench: no recording started: %s", agent->process->errorOutput().c_str());
    desk.mouse({"release", "2"});
    return std::nullopt;
  }
  const auto t0 = Clock::now();
  agent->process->signal(SIGTERM);
  auto figure = timeExit(desk, *agent, t0);
  desk.mouse({"release", "2"});
  return figure;
}

// Right click on the tray icon, Up to the last item ("Quit"), then Return: timed from the
// Return.
std::optional<double> quitFromMenu(Desk& desk, bool settled) {
  auto agent = startAgent(desk);
  if (!agent || (settled && !settle(agent->process->pid()))) return std::nullopt;
  Display* d = desk.display();
  auto icon = trayIcon(d);
  if (!icon) {
    std::fprintf(stderr, "exit_bench: no tray icon\n");
    return std::nullopt;
  }
  desk.mouse({"move", std::to_string(icon->x + icon->width / 2), std::to_string(icon->y + icon->height / 2), "click",
              "3"});
  bool menu = false;
  for (auto deadline = Clock::now() + 5s; !menu && Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    for (const AgentWindow& w : agentWindows(d)) menu = menu || w.topLevel;
  }
  if (!menu) {
    std::fprintf(stderr, "exit_bench: the tray menu did not open\n");
    return std::nullopt;
  }
  key(d, "Up", true);
  key(d, "Up", false);
  std::this_thread::sleep_for(50ms);
  key(d, "Return", true);
  const auto t0 = Clock::now();
  auto figure = timeExit(desk, *agent, t0);
  key(d, "Return", false);
  return figure;
}

// A second agent while one runs: timed from its start to its end, which must come with the
// message and status 1.
std::optional<double> secondInstance(Desk& desk, bool settled) {
  auto first = startAgent(desk);
  if (!first || (settled && !settle(first->process->pid()))) return std::nullopt;
  const auto known = childrenOf(::getpid());
  const auto t0 = Clock::now();
  Process second({agentPath()}, desk.env());
  const auto ended = awaitExit(second.pid(), 10s);
  if (!ended) {
    std::fprintf(stderr, "exit_bench: the second agent did not exit\n");
    return std::nullopt;
  }
  const std::string said = second.errorOutput(50ms);
  if (second.wait(1s) != 1 || said != "murmurvane: Murmurvane is already running on this display; exiting\n") {
    std::fprintf(stderr, "exit_bench: the second agent said: %s", said.c_str());
  }
  for (pid_t child : childrenOf(::getpid())) {
    if (!known.count(child)) std::fprintf(stderr, "exit_bench: the second agent left process %d\n", child);
  }
  return ms(*ended - t0);
}

using bench::Summary;
using bench::summarize;

int measure(bool withAudio, int runs) {
  Desk desk(withAudio);
  if (!desk.ok()) {
    std::fprintf(stderr, "exit_bench: Xvfb, trayer or the audio server did not start\n");
    return 1;
  }
  std::printf("\n%s\n", withAudio ? "with a private PulseAudio daemon" : "without an audio server");
  struct Case {
    const char* name;
    Run run;
  };
  std::vector<Case> cases = {
      {"SIGTERM, model loading", [](Desk& d) { return sigterm(d, false); }},
      {"SIGTERM, model loaded", [](Desk& d) { return sigterm(d, true); }},
      {"SIGINT, model loaded", [](Desk& d) { return quitBy(d, SIGINT, true); }},
      {"SIGHUP, model loaded", [](Desk& d) { return quitBy(d, SIGHUP, true); }},
      {"SIGTERM, probing a silent bus", sigtermProbingASilentBus},
      {"SIGTERM, X server stopped", sigtermWithTheServerStopped},
      {"Quit in the menu, at once", [](Desk& d) { return quitFromMenu(d, false); }},
      {"Quit in the menu, loaded", [](Desk& d) { return quitFromMenu(d, true); }},
      {"second agent, first loading", [](Desk& d) { return secondInstance(d, false); }},
      {"second agent, first loaded", [](Desk& d) { return secondInstance(d, true); }},
  };
  if (withAudio) cases.insert(cases.begin() + 2, Case{"SIGTERM, recording", sigtermRecording});
  int failures = 0;
  for (const Case& c : cases) {
    std::vector<double> figures;
    for (int i = 0; i < runs; ++i) {
      if (auto figure = c.run(desk)) {
        figures.push_back(*figure);
      } else {
        ++failures;
      }
    }
    const Summary s = summarize(figures);
    std::printf("  %-30s median %7.1f ms   p95 %7.1f   max %7.1f   (%zu runs)\n", c.name, s.median, s.p95, s.max,
                figures.size());
    std::fflush(stdout);
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace mv::x11test

int main(int argc, char** argv) {
  int runs = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  // Whatever an agent leaves running when it goes becomes the bench's child, to be seen.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::signal(SIGPIPE, SIG_IGN);
  const int quiet = mv::x11test::measure(false, runs);
  const int audio = mv::x11test::measure(true, runs);
  return quiet == 0 && audio == 0 ? 0 : 1;
}
