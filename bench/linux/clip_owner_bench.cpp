// The agent beside hostile clipboard owners (tests/linux/x11_clip_owner's modes), on a private
// Xvfb: for each owner, how long a short middle click keeps the pointer frozen (press → the
// application sees the press; the press is held back until the release, 40 ms later) and how
// soon the click follows the release; then the agent's resident memory (VmRSS, and its peak
// VmHWM) after copies of 200 MB and 1 GB, with their size announced and not, and after copies
// just under the clip cap that fill the history.
//
//   clip_owner_bench [--clicks N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "summary.h"
#include "x11_harness.h"

// After the harness and the standard library: Xlib's macros.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace mv::x11test {
namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using bench::Summary;
using bench::summarize;

// VmRSS and VmHWM of a process, in MiB.
std::pair<long, long> memoryMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  long rss = -1, hwm = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6) / 1024;
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::atol(line.c_str() + 6) / 1024;
  }
  return {rss, hwm};
}

struct Owner {
  const char* name;
  std::vector<std::string> flags;  // empty: no owner at all
};

struct BenchDesktop {
  XServer server;
  TempDir home;
  const std::map<std::string, std::string> env{{"DISPLAY", server.display()},
                                               {"XDG_CONFIG_HOME", home.path() + "/config"},
                                               {"XDG_RUNTIME_DIR", home.path()}};
};

std::unique_ptr<Process> startOwner(const std::vector<std::string>& flags, const std::map<std::string, std::string>& env,
                                    const std::string& text = "hostile text ") {
  std::vector<std::string> argv{X11_CLIP_OWNER_PATH};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back(text);
  auto owner = std::make_unique<Process>(argv, env);
  if (owner->readLine(5s) != "ready") return nullptr;
  return owner;
}

bool clicks(const Owner& o, int count) {
  BenchDesktop desktop;
  if (!desktop.server.ok()) return false;
  const auto& env = desktop.env;
  Process target({X11_TARGET_PATH}, env);
  Process agent({MURMURVANE_AGENT_PATH, "--print-ready"}, env);
  if (target.readLine(10s) != "ready" || agent.readLine(15s) != "ready") {
    std::fprintf(stderr, "clip_owner_bench: target or agent did not start\n");
    return false;
  }
  std::unique_ptr<Process> owner;
  if (!o.flags.empty() && !(owner = startOwner(o.flags, env))) return false;
  Display* user = XOpenDisplay(desktop.server.display().c_str());
  if (!user) return false;
  XTestFakeMotionEvent(user, DefaultScreen(user), 300, 300, CurrentTime);
  std::vector<double> frozen, delay;
  for (int i = 0; i < count; ++i) {
    const auto press = Clock::now();
    XTestFakeButtonEvent(user, 2, True, CurrentTime);
    XSync(user, False);
    std::this_thread::sleep_for(40ms);
    XTestFakeButtonEvent(user, 2, False, CurrentTime);
    XSync(user, False);
    const auto release = Clock::now();
    auto line = target.readLine(10s);
    if (!line || line->rfind("button-press 2 ", 0) != 0) {
      std::fprintf(stderr, "clip_owner_bench: %s: expected the replayed press, got %s\n", o.name,
                   line ? line->c_str() : "nothing");
      XCloseDisplay(user);
      return false;
    }
    frozen.push_back(ms(Clock::now() - press));
    delay.push_back(ms(Clock::now() - release));
    target.readLine(5s);  // its release
    std::this_thread::sleep_for(150ms);
  }
  XCloseDisplay(user);
  const Summary f = summarize(frozen);
  const Summary d = summarize(delay);
  const auto [rss, hwm] = memoryMiB(agent.pid());
  std::printf("%-28s frozen median %6.1f ms  p95 %6.1f  max %6.1f | click delay median %5.1f ms  p95 %5.1f  max %5.1f"
              " | RSS %ld MiB\n",
              o.name, f.median, f.p95, f.max, d.median, d.p95, d.max, rss);
  (void)hwm;
  return true;
}

// The agent's memory after each owner's copy in turn, each given 4 s to be read.
bool memory() {
  BenchDesktop desktop;
  if (!desktop.server.ok()) return false;
  Process agent({MURMURVANE_AGENT_PATH, "--print-ready"}, desktop.env);
  if (agent.readLine(15s) != "ready") return false;
  auto report = [&](const std::string& after) {
    const auto [rss, hwm] = memoryMiB(agent.pid());
    std::printf("after %-44s RSS %5ld MiB   peak %5ld MiB\n", after.c_str(), rss, hwm);
  };
  std::this_thread::sleep_for(1s);
  report("start");
  const std::vector<std::pair<std::string, std::vector<std::string>>> copies = {
      {"a 200 MB copy, size announced", {"--huge", "200000000"}},
      {"a 200 MB copy, size unannounced", {"--huge", "200000000", "--understate"}},
      {"a 1 GB copy, size announced", {"--huge", "1000000000"}},
      {"a 1 GB copy, size unannounced", {"--huge", "1000000000", "--understate"}},
  };
  for (const auto& [name, flags] : copies) {
    auto owner = startOwner(flags, desktop.env);
    if (!owner) return false;
    std::this_thread::sleep_for(4s);
    report(name);
  }
  // Copies of 60 MB, each whole and kept (each of its own text): the history's total cap
  // bounds them.
  for (int i = 1; i <= 6; ++i) {
    auto owner = startOwner({"--huge", "60000000"}, desktop.env, "copy " + std::to_string(i) + " ");
    if (!owner) return false;
    std::this_thread::sleep_for(3s);
    report("60 MB copy " + std::to_string(i) + " of 6 (kept)");
  }
  return true;
}

}  // namespace
}  // namespace mv::x11test

int main(int argc, char** argv) {
  int count = 30;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--clicks")) count = std::atoi(argv[i + 1]);
  }
  using mv::x11test::Owner;
  const Owner owners[] = {
      {"no other owner", {}},
      {"slow INCR (16 B / 1.2 s)", {"--slow-incr"}},
      {"never answering", {"--never-answer"}},
      {"1 GB INCR at full speed", {"--huge", "1000000000", "--understate"}},
      {"changing every 5 ms", {"--churn", "5"}},
  };
  bool ok = true;
  for (const Owner& o : owners) ok = mv::x11test::clicks(o, count) && ok;
  ok = mv::x11test::memory() && ok;
  return ok ? 0 : 1;
}
