// Arbitrary text as a scenario. The runner either runs it to its end line (status 0) or refuses
// one line with a one-line message (status 2); it never crashes, throws anything else, or prints
// a different trace when it runs the same text again.
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "platform/sim/scenario_parser.h"
#include "platform/sim/scenario_runner.h"

namespace {

// The product runs any time a scenario names; the fuzzer keeps each input to ten minutes of
// virtual time, so that one line cannot make a single run take hours of real time, and runs stay
// quick enough for many inputs a second (every 0.4 s of virtual time costs a poll). The 30-minute
// expiry is the soak's and the scenarios' to cover.
constexpr int64_t kLongestRun = int64_t{600} * 1000000000;

bool withinTheBound(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    try {
      auto parsed = mv::sim::parseLine(line, 0);
      if (parsed && parsed->time && *parsed->time > kLongestRun) return false;
    } catch (const mv::sim::ScenarioError&) {
      // The runner stops at this line; what follows never runs.
      return true;
    }
  }
  return true;
}

struct Outcome {
  int status;
  std::string trace, message;
};

Outcome runOnce(const std::string& text) {
  std::istringstream in(text);
  std::ostringstream out, err;
  mv::sim::ScenarioRunner runner(out);
  int status = runner.run(in, err);
  return {status, out.str(), err.str()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!withinTheBound(text)) return -1;
  const Outcome first = runOnce(text);
  mv::fuzz::expect(first.status == 0 || first.status == 2, "exit status " + std::to_string(first.status));
  if (first.status == 2) {
    mv::fuzz::expect(first.message.rfind("murmurvane-sim: line ", 0) == 0, "message names no line: " + first.message);
    mv::fuzz::expect(first.message.find('\n') == first.message.size() - 1, "message is not one line: " + first.message);
  } else {
    mv::fuzz::expect(first.message.empty(), "a run that ends well says something: " + first.message);
  }
  const Outcome second = runOnce(text);
  mv::fuzz::expect(second.status == first.status && second.message == first.message, "the same scenario ran differently");
  mv::fuzz::expect(second.trace == first.trace, "the same scenario printed another trace");
  return 0;
}
