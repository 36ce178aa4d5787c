// Runs every scenario file through the runner and compares its trace with the one written after
// the file's `end` line (lines starting with '#' there are notes). MURMURVANE_UPDATE_SCENARIOS=1
// rewrites the expected traces from the actual ones; review the diff before committing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/sim/scenario_parser.h"
#include "platform/sim/scenario_runner.h"

namespace mv::sim {
namespace {

namespace fs = std::filesystem;

struct ScenarioFile {
  std::string script;    // up to and including the end line
  std::string expected;  // trace lines after it
  std::string notes;     // comment lines after it, kept on update
};

bool isEndLine(const std::string& text) {
  try {
    auto line = parseLine(text, 0);
    return line && line->command == "end";
  } catch (const ScenarioError&) {
    return false;
  }
}

ScenarioFile readScenario(const fs::path& path) {
  std::ifstream in(path);
  ScenarioFile f;
  std::string text;
  bool afterEnd = false;
  while (std::getline(in, text)) {
    if (!afterEnd) {
      f.script += text + '\n';
      afterEnd = isEndLine(text);
    } else if (!text.empty() && text[0] == '#') {
      f.notes += text + '\n';
    } else if (!text.empty()) {
      f.expected += text + '\n';
    }
  }
  return f;
}

std::vector<std::string> scenarioNames() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(MURMURVANE_SCENARIO_DIR)) {
    if (entry.path().extension() == ".scenario") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ScenarioTest : public testing::TestWithParam<std::string> {};

TEST_P(ScenarioTest, PrintsTheExpectedTrace) {
  fs::path path = fs::path(MURMURVANE_SCENARIO_DIR) / (GetParam() + ".scenario");
  ScenarioFile file = readScenario(path);
  std::istringstream in(file.script);
  std::ostringstream out, err;
  ScenarioRunner runner(out);
  ASSERT_EQ(runner.run(in, err), 0) << err.str();
  if (const char* update = std::getenv("MURMURVANE_UPDATE_SCENARIOS"); update && *update == '1') {
    std::ofstream(path) << file.script << '\n' << (file.notes.empty() ? "# expected trace\n" : file.notes)
                        << out.str();
    return;
  }
  EXPECT_EQ(out.str(), file.expected);
}

INSTANTIATE_TEST_SUITE_P(Files, ScenarioTest, testing::ValuesIn(scenarioNames()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                           return name;
                         });

}  // namespace
}  // namespace mv::sim
