#pragma once

#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/scenario_parser.h"
#include "platform/sim/sim_platform.h"

namespace mv {
class AppDelegate;
class Controller;
}

namespace mv::sim {

// Runs the whole program on the simulated platform from a scenario and prints its trace.
// Deterministic: the same scenario always prints the same trace.
class ScenarioRunner {
 public:
  explicit ScenarioRunner(std::ostream& out);
  ~ScenarioRunner();
  ScenarioRunner(const ScenarioRunner&) = delete;
  ScenarioRunner& operator=(const ScenarioRunner&) = delete;

  // Reads lines up to and including `end`. Returns 0 after `end`, or 2 after writing a
  // one-line message naming the line to `err` for a line that cannot be parsed or run.
  int run(std::istream& in, std::ostream& err);

  // For tools that drive the program a line at a time and look at it in between (the soak).
  // Runs one line as run() runs each line of a file, `end` included; true after `end`. Throws
  // ScenarioError for a line that cannot be parsed or run, naming no line number.
  bool runLine(std::string_view text);
  // Ends the program as a process exit does: the controller and everything it owns go; the
  // platform stays, with whatever is still queued on it. No line runs after this.
  void endProgram();
  SimPlatform& platform() { return platform_; }
  // Null before the first timed line and after endProgram().
  Controller* controller() const { return controller_; }

 private:
  using Action = std::function<void()>;
  using Parse = Action (ScenarioRunner::*)(const std::string& command, ArgReader& args);
  enum class When { kSetup, kTimed, kBoth };
  struct Command {
    When when;
    Parse parse;
  };
  static const std::map<std::string, Command, std::less<>>& commands();

  void execute(const ScenarioLine& line);
  void startProgram();

  // Setup
  Action parseSet(const std::string&, ArgReader& args);
  Action parseScreen(const std::string&, ArgReader& args);
  Action parseNoScreens(const std::string&, ArgReader& args);
  Action parseTrusted(const std::string&, ArgReader& args);
  Action parseTapFails(const std::string&, ArgReader& args);
  Action parseCurrentLocale(const std::string&, ArgReader& args);
  Action parseLocaleName(const std::string&, ArgReader& args);
  Action parseLocales(const std::string&, ArgReader& args);
  Action parseRecognizer(const std::string&, ArgReader& args);
  Action parseOnDevice(const std::string&, ArgReader& args);
  Action parseEngineFails(const std::string&, ArgReader& args);
  Action parseLogin(const std::string&, ArgReader& args);
  Action parseLoginFails(const std::string&, ArgReader& args);
  // Timed
  Action parsePointer(const std::string&, ArgReader& args);
  Action parseMouse(const std::string& command, ArgReader& args);
  Action parseButton(const std::string& command, ArgReader& args);
  Action parseKeyDown(const std::string&, ArgReader& args);
  Action parseTapDisabled(const std::string&, ArgReader& args);
  Action parseTrust(const std::string&, ArgReader& args);
  Action parseDump(const std::string&, ArgReader& args);
  Action parseRecognition(const std::string& command, ArgReader& args);
  Action parseBuffer(const std::string& command, ArgReader& args);
  Action parseMicrophoneLost(const std::string& command, ArgReader& args);
  Action parseMenu(const std::string&, ArgReader& args);
  Action parsePress(const std::string& command, ArgReader& args);
  Action parseCopy(const std::string&, ArgReader& args);
  Action parseClearPasteboard(const std::string&, ArgReader& args);

  Action deliverEvent(EventKind kind, Point location, Button button, ArgReader& args);
  void dumpState();
  void dumpMenu();
  void dumpPalette();
  void dumpHistory();
  // Prints how the clipboard history changed since the last look.
  void traceHistory();
  SimView& visibleKey(const std::string& title);
  static bool readBool(ArgReader& args, const char* command);

  struct HeldKey {
    std::string title;
    std::weak_ptr<MouseTarget> target;
  };

  SimPlatform platform_;
  std::vector<HeldKey> heldKeys_;
  struct SeenEntry {
    std::string key;
    double date;
  };
  std::vector<SeenEntry> seenHistory_;
  std::unique_ptr<AppDelegate> delegate_;
  Controller* controller_ = nullptr;
  bool started_ = false;
  bool ended_ = false;
  bool screensGiven_ = false;
  int64_t lastTime_ = 0;
};

}  // namespace mv::sim
