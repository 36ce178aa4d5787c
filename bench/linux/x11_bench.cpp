// End-to-end figures of the X11 agent on a private Xvfb: how long it takes to start, how soon
// a short middle click reaches the application after the button goes up, and how fast text
// typed through the poster arrives (none of it lost).
//
//   x11_bench [--starts N] [--clicks N] [--chars N]
#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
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

int measure(int starts, int clicks, size_t chars) {
  XServer server;
  if (!server.ok()) {
    std::fprintf(stderr, "x11_bench: Xvfb did not start\n");
    return 1;
  }
  TempDir home;
  const std::map<std::string, std::string> env{{"DISPLAY", server.display()},
                                               {"XDG_CONFIG_HOME", home.path() + "/config"},
                                               {"XDG_RUNTIME_DIR", home.path()}};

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
  std::vector<double> latencies;
  for (int i = 0; i < clicks; ++i) {
    XTestFakeButtonEvent(user, 2, True, CurrentTime);
    XSync(user, False);
    XTestFakeButtonEvent(user, 2, False, CurrentTime);
    XSync(user, False);  // the server has the release now
    const auto released = Clock::now();
    auto line = target.readLine(5s);
    if (!line || line->rfind("button-press 2 ", 0) != 0) {
      std::fprintf(stderr, "x11_bench: expected the replayed press, got %s\n", line ? line->c_str() : "nothing");
      return 1;
    }
    latencies.push_back(ms(Clock::now() - released));
    target.readLine(5s);  // its release
    std::this_thread::sleep_for(20ms);
  }
  XCloseDisplay(user);
  const Summary click = summarize(latencies);
  std::printf("release to replayed click: median %6.2f ms   p95 %6.2f   max %6.2f   (%d clicks)\n", click.median,
              click.p95, click.max, clicks);

  const bool plain = typeAndMeasure(target, env, home.path(), "typing, plain text:", dictationText(chars));
  const bool russian = typeAndMeasure(target, env, home.path(), "typing, Russian:", cyrillicText(chars / 5));
  const bool mixed = typeAndMeasure(target, env, home.path(), "typing, eight scripts:", foreignText(chars / 5));
  return plain && russian && mixed ? 0 : 1;
}

}  // namespace
}  // namespace mv::x11test

int main(int argc, char** argv) {
  int starts = 10, clicks = 100;
  size_t chars = 5000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--starts")) starts = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--clicks")) clicks = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--chars")) chars = static_cast<size_t>(std::atol(argv[i + 1]));
  }
  return mv::x11test::measure(starts, clicks, chars);
}
