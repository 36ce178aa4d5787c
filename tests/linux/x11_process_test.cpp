// The agent as a process: a start that no silent bus can hold, a quit by signal that ends it
// in every state, and memory that stays out of its core dumps.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pulse_server.h"
#include "spoken_phrase.h"
#include "x11_desktop.h"

namespace mv::x11test {
namespace {

using Clock = std::chrono::steady_clock;
using testing_support::PulseServer;

std::string agentPath() {
  const char* other = std::getenv("MURMURVANE_TEST_AGENT");
  return other && *other ? other : MURMURVANE_AGENT_PATH;
}

// The agent started without waiting for it, with `extra` arguments.
std::unique_ptr<Process> launch(Desktop& desktop, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv{agentPath(), "--print-ready"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<Process>(argv, desktop.env());
}

// One of silent_bus.py's peers, once it is ready.
std::unique_ptr<Process> silentPeer(Desktop& desktop, const std::vector<std::string>& args) {
  std::vector<std::string> argv{MURMURVANE_ATSPI_PYTHON, SILENT_BUS_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  auto peer = std::make_unique<Process>(argv, desktop.env());
  EXPECT_EQ(peer->readLine(20s), "ready") << peer->errorOutput();
  return peer;
}

// A session bus of the test's own at DBUS_SESSION_BUS_ADDRESS.
std::unique_ptr<Process> sessionBus(Desktop& desktop) {
  auto bus = std::make_unique<Process>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                                                "--print-address=1",
                                                                "--address=unix:path=" + desktop.home() + "/bus"},
                                       desktop.env());
  const auto address = bus->readLine(10s);
  EXPECT_TRUE(address && !address->empty()) << "dbus-daemon did not start: " << bus->errorOutput();
  desktop.setEnv("DBUS_SESSION_BUS_ADDRESS", address.value_or(""));
  return bus;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// --- start

struct SilenceCase {
  const char* name;
  // Sets up what does not answer; what it returns lives as long as the agent.
  std::function<std::vector<std::unique_ptr<Process>>(Desktop&)> silence;
  const char* line;  // how the one line about it begins
  bool trayIcon;     // the status item still shows in the XEmbed tray
};

void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }

const SilenceCase kSilences[] = {
    {"SessionBus",
     [](Desktop& d) {
       std::vector<std::unique_ptr<Process>> held;
       held.push_back(silentPeer(d, {"listen", d.home() + "/silent-bus"}));
       d.setEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + d.home() + "/silent-bus");
       return held;
     },
     "murmurvane: session bus: unix:path=", true},
    {"AccessibilityBus",
     [](Desktop& d) {
       std::vector<std::unique_ptr<Process>> held;
       held.push_back(sessionBus(d));
       held.push_back(silentPeer(d, {"listen", d.home() + "/silent-a11y"}));
       d.setEnv("AT_SPI_BUS_ADDRESS", "unix:path=" + d.home() + "/silent-a11y");
       d.setEnv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
       return held;
     },
     "murmurvane: accessibility bus: unix:path=", true},
    {"AccessibilityLauncher",
     [](Desktop& d) {
       std::vector<std::unique_ptr<Process>> held;
       held.push_back(sessionBus(d));
       held.push_back(silentPeer(d, {"a11y-launcher"}));
       d.setEnv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
       return held;
     },
     "murmurvane: accessibility: org.a11y.Bus on the session bus did not answer", true},
};

class SilentAtStart : public testing::TestWithParam<SilenceCase> {};

// A bus that accepts the connection and never answers: the agent is ready within a few
// seconds all the same, says once what it runs without, and works: the tray shows its icon,
// a middle click goes through, and SIGTERM ends it with status 0.
TEST_P(SilentAtStart, TheAgentStartsWithoutItAndSaysSoOnce) {
  const SilenceCase& c = GetParam();
  Desktop desktop;
  ASSERT_TRUE(desktop.ok()) << desktop.failure();
  desktop.startTarget();
  desktop.startTray();
  auto held = c.silence(desktop);
  const auto t0 = Clock::now();
  auto agent = launch(desktop);
  ASSERT_EQ(agent->readLine(15s), "ready") << agent->errorOutput();
  const auto took = Clock::now() - t0;
  EXPECT_LT(took, 6s);
  std::printf("ready after %.0f ms\n", std::chrono::duration<double, std::milli>(took).count());

  if (c.trayIcon) {
    bool icon = false;
    for (auto deadline = Clock::now() + 10s; !icon && Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      for (const AgentWindow& w : desktop.agentWindows()) icon = icon || (!w.topLevel && w.width > 0);
    }
    EXPECT_TRUE(icon) << "no icon in the XEmbed tray\n" << agent->errorOutput();
    desktop.screenshot(std::string(MURMURVANE_SCREENSHOT_DIR) + "/silent-" + c.name + ".png");
  }
  desktop.mouse({"move", "300", "300", "click", "2"});
  EXPECT_EQ(desktop.received(), (std::vector<std::string>{"button-press 2 300 300", "button-release 2 300 300"}));

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(5s), 0);
  const std::vector<std::string> said = lines(agent->errorOutput());
  int about = 0;
  for (const std::string& line : said) about += line.rfind(c.line, 0) == 0;
  EXPECT_EQ(about, 1) << agent->errorOutput();
  for (const std::string& line : said) {
    EXPECT_EQ(line.rfind("murmurvane: ", 0), 0u) << line;
    EXPECT_EQ(line.find("no system tray"), std::string::npos) << "the tray runs: " << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Buses, SilentAtStart, testing::ValuesIn(kSilences),
                         [](const auto& info) { return std::string(info.param.name); });

// --- quit


// What the agent is doing when the signal comes, and what it says about it then.
struct StateCase {
  const char* name;
  bool audio;  // needs the private audio server
  // Brings the agent into the state (the audio server's address given when it runs); false
  // when it could not.
  std::function<bool(Desktop&, const std::string&)> enter;
  // Undoes what `enter` did to the desktop once the agent is gone.
  std::function<void(Desktop&)> leave;
  bool atOnce;  // the main thread cannot quit: the signal thread ends the process
  bool waitReady = true;
};

const char* const kSignalNames[] = {"SIGTERM", "SIGINT", "SIGHUP"};
const int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

const StateCase kStates[] = {
    {"Idle", false, [](Desktop&, const std::string&) { return true; }, [](Desktop&) {}, false},
    // The hold that began a recording, once the microphone stream is open.
    {"Recording", true,
     [](Desktop& d, const std::string& audio) {
       d.mouse({"move", "300", "300", "press", "2"});
       for (auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
         Process pactl({"pactl", "-s", audio, "list", "short", "source-outputs"}, d.env());
         if (!pactl.readAll(5s).value_or("").empty()) return true;
       }
       return false;
     },
     [](Desktop& d) { d.mouse({"release", "2"}); }, false},
    // Still probing a session bus that never answers, before "ready".
    {"SilentBusAtStart", false,
     [](Desktop&, const std::string&) {
       std::this_thread::sleep_for(600ms);
       return true;
     },
     [](Desktop&) {}, true, false},
    // The X server stopped: everything the quit asks of it waits.
    {"MainThreadStuck", false,
     [](Desktop& d, const std::string&) {
       ::kill(d.serverPid(), SIGSTOP);
       std::this_thread::sleep_for(200ms);
       return true;
     },
     [](Desktop& d) { ::kill(d.serverPid(), SIGCONT); }, true},
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class QuitBySignal : public testing::TestWithParam<StateCase> {};

// SIGTERM, SIGINT and SIGHUP each end the agent within 0.5 s (0.2 s is what it keeps to:
// bench/exit_bench.sh measures it) with status 0. Where the main thread answers, it quits as
// always and says nothing; where it cannot, one line says the agent ended at once. Never a
// word about a damaged speech model.
TEST_P(QuitBySignal, EndsTheAgentAtOnceWithStatusZero) {
  const StateCase& c = GetParam();
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    SCOPED_TRACE(kSignalNames[i]);
    Desktop desktop;
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    desktop.startTarget();
    std::optional<PulseServer> pulse;
    if (c.audio) {
      pulse.emplace(PulseServer::Setup{});
      ASSERT_TRUE(pulse->ready()) << pulse->log();
      desktop.setEnv("PULSE_SERVER", pulse->address());
    }
    std::unique_ptr<Process> silent;
    if (!c.waitReady) {
      silent = silentPeer(desktop, {"listen", desktop.home() + "/silent-bus"});
      desktop.setEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + desktop.home() + "/silent-bus");
    }
    auto agent = launch(desktop);
    if (c.waitReady) {
      ASSERT_EQ(agent->readLine(15s), "ready") << agent->errorOutput();
    }
    ASSERT_TRUE(c.enter(desktop, pulse ? pulse->address() : "")) << "the agent did not get into the state\n"
                                                                 << agent->errorOutput();
    const std::string before = agent->errorOutput();
    const auto t0 = Clock::now();
    agent->signal(kSignals[i]);
    const auto ended = awaitExit(agent->pid(), 5s);
    c.leave(desktop);
    ASSERT_TRUE(ended) << "the agent is still running\n" << agent->errorOutput();
    const double ms = std::chrono::duration<double, std::milli>(*ended - t0).count();
    std::printf("%s, %s: gone after %.1f ms\n", c.name, kSignalNames[i], ms);
    EXPECT_LT(ms, 500);
    EXPECT_EQ(agent->wait(2s), 0);
    const std::string all = agent->errorOutput(100ms);
    const std::string after = all.substr(std::min(before.size(), all.size()));
    EXPECT_EQ(all.find("damaged"), std::string::npos) << all;
    if (c.atOnce) {
      EXPECT_EQ(after, std::string("murmurvane: ") + kSignalNames[i] +
                           ": the agent did not finish quitting within 120 ms; ending it at once\n");
    } else {
      EXPECT_EQ(after, "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(States, QuitBySignal, testing::ValuesIn(kStates),
                         [](const auto& info) { return std::string(info.param.name); });

// A terminal's Ctrl-C reaches the whole process group: the agent's model probe, which it
// runs at start, is not in it, so the agent does not take the probe's death for a damaged
// model; and the agent is gone at once, leaving no probe behind.
TEST(QuitBySignal, CtrlCInTheProbeTellsNoDamagedModel) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ok()) << desktop.failure();
  for (int run = 0; run < 3; ++run) {
    // setsid gives the agent a process group of its own, as a terminal's shell does.
    // The signal as soon as the probe runs, which the start begins (it may end before "ready").
    Process agent({"setsid", agentPath(), "--print-ready"}, desktop.env());
    // The probe by its program's name (cut to 15 bytes): the agent's first child is its
    // supervisor, forked before the agent takes its signals, and named so only once it runs.
    const auto probesOf = [](pid_t agent) {
      std::set<pid_t> probes = childrenOf(agent);
      std::erase_if(probes, [](pid_t child) { return processName(child) != "murmurvane-mode"; });
      return probes;
    };
    for (auto deadline = Clock::now() + 15s; probesOf(agent.pid()).empty() && Clock::now() < deadline;) {
      std::this_thread::sleep_for(1ms);
    }
    const std::set<pid_t> probes = probesOf(agent.pid());
    EXPECT_FALSE(probes.empty()) << "the model probe was over before the signal";
    ::kill(-agent.pid(), SIGINT);
    EXPECT_EQ(agent.wait(5s), 0);
    const std::string said = agent.errorOutput(100ms);
    EXPECT_EQ(said.find("damaged"), std::string::npos) << said;
    for (pid_t probe : probes) {
      bool gone = false;
      for (auto deadline = Clock::now() + 2s; !gone && Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
        gone = !std::filesystem::exists("/proc/" + std::to_string(probe));
      }
      EXPECT_TRUE(gone) << "the probe " << probe << " outlived the agent";
    }
  }
}

// --- core dumps

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// How many of `texts` the file holds, as UTF-8 or as UTF-16 (Qt's strings).
int held(const std::string& file, const std::vector<std::string>& texts, std::string& which) {
  int found = 0;
  for (const std::string& t : texts) {
    if (file.find(t) != std::string::npos || file.find(utf16(t)) != std::string::npos) {
      ++found;
      which += " \"" + t + "\"";
    }
  }
  return found;
}

// Copies of other programs' (which the clipboard history reads and keeps) and dictations
// (which the history keeps as well, after their paste): a core that gcore takes of the running
// agent holds none of them; with --allow-core-dumps it holds them all, which shows that the
// test would see them. Run as root, gcore attaches to the non-dumpable agent all the same
// and honours its coredump_filter; as another user it cannot attach at all.
TEST(CoreDump, HoldsNoDictatedTextAndNoClips) {
  const std::vector<char> pcm =
      testing_support::spokenPhrasePcm("flite", "slt", "the quick brown fox jumps over the lazy dog", 0.3, 0.3);
  ASSERT_FALSE(pcm.empty()) << "flite did not speak";
  const std::vector<std::string> clips{"quartz-violet-1187-first-clip", "marble-saffron-2294-second-clip",
                                       "cobalt-juniper-3371-third-clip"};
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "--allow-core-dumps" : "by default");
    Desktop desktop;
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    PulseServer pulse(PulseServer::Setup{});
    ASSERT_TRUE(pulse.ready()) << pulse.log();
    desktop.setEnv("PULSE_SERVER", pulse.address());
    Process& target = desktop.startTarget({"--paste"});
    (void)target;
    auto agent = desktop.startAgent(allow ? std::vector<std::string>{"--allow-core-dumps"} : std::vector<std::string>{});
    for (const std::string& clip : clips) {
      desktop.copy(clip);
      std::this_thread::sleep_for(300ms);
    }
    // A dictation: what the application received is the text to look for.
    std::vector<std::string> dictated;
    desktop.mouse({"move", "200", "150", "press", "2"});
    std::this_thread::sleep_for(800ms);
    std::atomic<bool> stop{false};
    testing_support::writePaced(pulse.fifo(), pcm, 32000, stop);
    std::this_thread::sleep_for(1500ms);
    desktop.mouse({"release", "2"});
    for (auto deadline = Clock::now() + 30s; dictated.empty() && Clock::now() < deadline;) {
      for (const std::string& line : desktop.received()) {
        if (line.rfind("paste ", 0) == 0) dictated.push_back(typedText({"text " + line.substr(6)}));
      }
    }
    ASSERT_FALSE(dictated.empty()) << "no dictation arrived\n" << agent->errorOutput();
    // The words, without the space the agent puts after them.
    while (!dictated.front().empty() && dictated.front().back() == ' ') dictated.front().pop_back();
    ASSERT_GE(dictated.front().size(), 8u) << dictated.front();
    std::vector<std::string> secrets = clips;
    secrets.push_back(dictated.front());

    const std::string core = desktop.home() + "/core";
    const int gcore = run({"gcore", "-o", core, std::to_string(agent->pid())}, desktop.env(), 120s);
    const std::string file = slurp(core + "." + std::to_string(agent->pid()));
    std::string which;
    const int found = held(file, secrets, which);
    std::printf("%s: gcore status %d, core %zu bytes, holds %d of %zu texts\n",
                allow ? "--allow-core-dumps" : "by default", gcore, file.size(), found, secrets.size());
    if (allow) {
      ASSERT_EQ(gcore, 0) << "gcore (Debian package gdb) could not dump the agent";
      EXPECT_EQ(found, static_cast<int>(secrets.size())) << "held:" << which;
    } else {
      if (::geteuid() == 0) {
        EXPECT_EQ(gcore, 0) << "root's gcore attaches to any process";
      }
      EXPECT_EQ(found, 0) << "the core holds" << which;
    }
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(5s), 0);
  }
}

}  // namespace
}  // namespace mv::x11test
