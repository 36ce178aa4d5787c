// End-to-end figures of the X11 agent on a private Xvfb: how long it takes to start, how soon
// a short middle click reaches the application after the button goes up (the press is held
// back until then), how soon a middle drag's press does once the pointer is past the drag
// distance, how fast text typed
// through the poster arrives (none of it lost), and what the agent costs while nobody uses it:
// CPU time, wakeups and memory over an idle stretch (--idle seconds, 0 to skip).
//
//   x11_bench [--starts N] [--clicks N] [--chars N] [--idle SECONDS]
#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <thread>
#include <vector>

#include "x11_harness.h"

// After the harness and the standard library: Xlib's macros.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace mv::x11test {
namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Summary {
  double median, p95, min, max;
};
Summary summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {0, 0, 0, 0};
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)], v.front(), v.back()};
}

std::string dictationText(size_t chars) {
  const std::string paragraph =
      "Dictation turns speech into text, and this paragraph stands in for what a user might say: "
      "plain sentences, Capitals, numbers like 42 or 3.14, punctuation (commas; colons: dashes - "
      "quotes \"too\") and now and then a word from abroad, such as café, Grüße or naïve. ";
  std::string out;
  while (out.size() < chars) out += paragraph;
  out.resize(chars);  // the paragraph's last characters are ASCII, so this cuts no character
  return out;
}

size_t utf8Length(const std::string& s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Russian, which the US layout cannot type: about as many distinct letters as the spare
// keycodes hold, so most stay bound.
std::string cyrillicText(size_t chars) {
  const std::string paragraph =
      "Съешь же ещё этих мягких французских булок, да выпей чаю. Широкая электрификация южных "
      "губерний даст мощный толчок подъёму сельского хозяйства. ";
  std::string out;
  while (utf8Length(out) < chars) out += paragraph;
  return out;
}

// Text the US layout cannot type: every character goes through a spare keycode, and there are
// more distinct ones than spare keycodes.
std::string foreignText(size_t chars) {
  const std::string words[] = {"Привет", "мир", "Καλημέρα", "κόσμε", "こんにちは", "世界", "안녕하세요", "مرحبا",
                               "नमस्ते", "שלום", "👍🏽", "🎉"};
  std::string out;
  for (size_t i = 0; utf8Length(out) < chars; ++i) out += words[i % std::size(words)] + " ";
  return out;
}


// Types `text` through the poster into the target and reports the rate and any loss.
bool typeAndMeasure(Process& target, const std::map<std::string, std::string>& env, const std::string& dir,
                    const char* label, const std::string& text) {
  const std::string file = dir + "/text.txt";
  std::ofstream(file, std::ios::binary) << text;
  const auto t0 = Clock::now();
  Process tool({X11_POST_TOOL_PATH, "text-file", file}, env);
  Clock::time_point first{}, last{};
  std::string received;
  while (utf8Length(received) < utf8Length(text)) {
    auto line = target.readLine(10s);
    if (!line) break;
    if (line->rfind("text ", 0) != 0) continue;
    if (first == Clock::time_point{}) first = Clock::now();
    last = Clock::now();
    received += typedText({*line});
  }
  tool.wait(30s);
  const size_t n = utf8Length(text);
  const size_t got = utf8Length(received);
  const bool intact = received == text;
  std::printf("%-26s%7.0f chars/s from first to last character, %7.0f chars/s with the poster's start;\n"
              "                          %zu characters, %zu lost, %s\n",
              label, static_cast<double>(n) / std::max(1e-9, ms(last - first) / 1000),
              static_cast<double>(n) / (ms(last - t0) / 1000), n, n > got ? n - got : 0,
              intact ? "intact and in order" : "NOT intact");
  return intact;
}

// A private X server and a settings home of its own for one measurement.
struct BenchDesktop {
  XServer server;
  TempDir home;
  const std::map<std::string, std::string> env{{"DISPLAY", server.display()},
                                               {"XDG_CONFIG_HOME", home.path() + "/config"},
                                               {"XDG_RUNTIME_DIR", home.path()}};
};

int measure(int starts, int clicks, size_t chars) {
  BenchDesktop desktop;
  if (!desktop.server.ok()) {
    std::fprintf(stderr, "x11_bench: Xvfb did not start\n");
    return 1;
  }
  const auto& env = desktop.env;
  XServer& server = desktop.server;

  std::vector<double> startTimes;
  for (int i = 0; i < starts; ++i) {
    const auto t0 = Clock::now();
    Process agent({MURMURVANE_AGENT_PATH, "--print-ready"}, env);
    if (agent.readLine(15s) != "ready") {
      std::fprintf(stderr, "x11_bench: the agent did not start: %s", agent.errorOutput().c_str());
      return 1;
    }
    startTimes.push_back(ms(Clock::now() - t0));
    agent.signal(SIGTERM);
    agent.wait(10s);
  }
  const Summary start = summarize(startTimes);
  std::printf("start to ready:           median %7.1f ms   min %7.1f   max %7.1f   (%d starts)\n", start.median,
              start.min, start.max, starts);

  Process target({X11_TARGET_PATH}, env);
  Process agent({MURMURVANE_AGENT_PATH, "--print-ready"}, env);
  if (target.readLine(10s) != "ready" || agent.readLine(15s) != "ready") {
    std::fprintf(stderr, "x11_bench: target or agent did not start\n");
    return 1;
  }

  // The user's clicks come from this process through XTest, as a mouse would.
  Display* user = XOpenDisplay(server.display().c_str());
  if (!user) return 1;
  XTestFakeMotionEvent(user, DefaultScreen(user), 300, 300, CurrentTime);
  // Milliseconds from `since` to the application's middle press; nothing when it never came.
  auto pressArrives = [&](Clock::time_point since, const char* what) -> std::optional<double> {
    auto line = target.readLine(5s);
    if (!line || line->rfind("button-press 2 ", 0) != 0) {
      std::fprintf(stderr, "x11_bench: expected %s, got %s\n", what, line ? line->c_str() : "nothing");
      return std::nullopt;
    }
    return ms(Clock::now() - since);
  };
  std::vector<double> latencies;
  for (int i = 0; i < clicks; ++i) {
    XTestFakeButtonEvent(user, 2, True, CurrentTime);
    XSync(user, False);
    XTestFakeButtonEvent(user, 2, False, CurrentTime);
    XSync(user, False);  // the server has the release now
    const auto latency = pressArrives(Clock::now(), "the replayed press");
    if (!latency) return 1;
    latencies.push_back(*latency);
    target.readLine(5s);  // its release
    std::this_thread::sleep_for(20ms);
  }
  // A drag: the pointer stays frozen until it is more than 8 pixels from the press, then the
  // press goes on to the application with the motion after it.
  std::vector<double> drags;
  for (int i = 0; i < std::max(1, clicks / 5); ++i) {
    XTestFakeMotionEvent(user, DefaultScreen(user), 300, 300, CurrentTime);
    XTestFakeButtonEvent(user, 2, True, CurrentTime);
    XTestFakeMotionEvent(user, DefaultScreen(user), 304, 300, CurrentTime);
    XSync(user, False);
    XTestFakeMotionEvent(user, DefaultScreen(user), 309, 300, CurrentTime);
    XSync(user, False);  // the server has the motion past the distance now
    const auto latency = pressArrives(Clock::now(), "the drag's press");
    if (!latency) return 1;
    drags.push_back(*latency);
    XTestFakeButtonEvent(user, 2, False, CurrentTime);
    XSync(user, False);
    target.readLine(5s);  // its release
    std::this_thread::sleep_for(20ms);
  }
  XCloseDisplay(user);
  const Summary click = summarize(latencies);
  std::printf("release to replayed click: median %6.2f ms   p95 %6.2f   max %6.2f   (%d clicks)\n", click.median,
              click.p95, click.max, clicks);
  const Summary drag = summarize(drags);
  std::printf("8 px to the drag's press:  median %6.2f ms   p95 %6.2f   max %6.2f   (%zu drags)\n", drag.median,
              drag.p95, drag.max, drags.size());

  const bool plain = typeAndMeasure(target, env, desktop.home.path(), "typing, plain text:", dictationText(chars));
  const bool russian = typeAndMeasure(target, env, desktop.home.path(), "typing, Russian:", cyrillicText(chars / 5));
  const bool mixed = typeAndMeasure(target, env, desktop.home.path(), "typing, eight scripts:", foreignText(chars / 5));
  return plain && russian && mixed ? 0 : 1;
}

// --- idle cost

struct ThreadSample {
  std::string name;
  long long wakeups = 0;  // voluntary + involuntary context switches
  long long voluntary = 0;
  double cpuMs = 0;  // time on a CPU, from schedstat
};

struct ProcessSample {
  double cpuSeconds = 0;  // utime + stime of all threads
  std::map<long, ThreadSample> threads;
  double rssKiB = 0;
  double peakKiB = 0;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

long long statusField(const std::string& status, const std::string& key) {
  const size_t at = status.find("\n" + key + ":");
  return at == std::string::npos ? 0 : std::atoll(status.c_str() + at + key.size() + 2);
}

ProcessSample sample(pid_t pid) {
  ProcessSample out;
  const std::string dir = "/proc/" + std::to_string(pid);
  // utime and stime are the 14th and 15th fields; the name before them may hold spaces.
  const std::string stat = slurp(dir + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  out.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  const std::string status = "\n" + slurp(dir + "/status");
  out.rssKiB = static_cast<double>(statusField(status, "VmRSS"));
  out.peakKiB = static_cast<double>(statusField(status, "VmHWM"));
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(dir + "/task", ec)) {
    const std::string t = task.path().string();
    ThreadSample thread;
    thread.name = slurp(t + "/comm");
    if (!thread.name.empty() && thread.name.back() == '\n') thread.name.pop_back();
    const std::string s = "\n" + slurp(t + "/status");
    thread.voluntary = statusField(s, "voluntary_ctxt_switches");
    thread.wakeups = thread.voluntary + statusField(s, "nonvoluntary_ctxt_switches");
    thread.cpuMs = std::atof(slurp(t + "/schedstat").c_str()) / 1e6;
    out.threads[std::atol(task.path().filename().c_str())] = thread;
  }
  return out;
}

// The agent with a tray host, left alone: everything it does then is its own timers' work.
int measureIdle(int seconds) {
  BenchDesktop desktop;
  if (!desktop.server.ok()) {
    std::fprintf(stderr, "x11_bench: Xvfb did not start\n");
    return 1;
  }
  const auto& env = desktop.env;
  Process tray({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request"}, env);
  std::this_thread::sleep_for(1s);
  Process agent({MURMURVANE_AGENT_PATH, "--print-ready"}, env);
  if (agent.readLine(15s) != "ready") {
    std::fprintf(stderr, "x11_bench: the agent did not start: %s", agent.errorOutput().c_str());
    return 1;
  }
  constexpr int kSettleSeconds = 3;
  std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
  const ProcessSample before = sample(agent.pid());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const ProcessSample after = sample(agent.pid());
  const double elapsed = ms(Clock::now() - t0) / 1000;

  long long wakeups = 0, voluntary = 0;
  double onCpuMs = 0;
  for (const auto& [tid, t] : after.threads) {
    auto b = before.threads.find(tid);
    const bool old = b != before.threads.end();
    wakeups += t.wakeups - (old ? b->second.wakeups : 0);
    voluntary += t.voluntary - (old ? b->second.voluntary : 0);
    onCpuMs += t.cpuMs - (old ? b->second.cpuMs : 0);
  }
  const double cpu = after.cpuSeconds - before.cpuSeconds;
  std::printf("\nidle agent, %.0f s after %d s to settle, trayer as the tray host (pid %d, %zu threads)\n", elapsed,
              kSettleSeconds, static_cast<int>(agent.pid()), after.threads.size());
  std::printf("  %-18s %10s\n", "", "over all");
  std::printf("  %-18s %8.0f ms   %.3f %% of one core (target < 0.2 %%); utime + stime, in clock ticks\n",
              "CPU time", cpu * 1000, 100 * cpu / elapsed);
  std::printf("  %-18s %8.2f ms   %.4f %% of one core; the scheduler's count, to the nanosecond\n", "time on a CPU",
              onCpuMs, onCpuMs / 10 / elapsed);
  std::printf("  %-18s %10lld   %.2f a second; %lld voluntary, %lld involuntary\n", "wakeups", wakeups,
              static_cast<double>(wakeups) / elapsed, voluntary, wakeups - voluntary);
  std::printf("  %-18s %6.1f MiB   peak %.1f MiB\n", "resident memory", after.rssKiB / 1024, after.peakKiB / 1024);
  std::printf("  %-18s %10s %9s\n", "thread", "wakeups", "CPU ms");
  for (const auto& [tid, t] : after.threads) {
    auto b = before.threads.find(tid);
    const bool old = b != before.threads.end();
    std::printf("  %-18s %10lld %9.2f\n", t.name.c_str(), t.wakeups - (old ? b->second.wakeups : 0),
                t.cpuMs - (old ? b->second.cpuMs : 0));
  }
  return 0;
}

}  // namespace
}  // namespace mv::x11test

int main(int argc, char** argv) {
  int starts = 10, clicks = 100, idle = 60;
  size_t chars = 5000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--starts")) starts = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--clicks")) clicks = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--chars")) chars = static_cast<size_t>(std::atol(argv[i + 1]));
    if (!std::strcmp(argv[i], "--idle")) idle = std::atoi(argv[i + 1]);
  }
  const int status = mv::x11test::measure(starts, clicks, chars);
  if (status != 0 || idle <= 0) return status;
  return mv::x11test::measureIdle(idle);
}
