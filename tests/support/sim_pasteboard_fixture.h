#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/pasteboard_items.h"
#include "platform/sim/scenario_parser.h"
#include "platform/sim/sim_pasteboard.h"
#include "platform/sim/trace.h"

namespace mv::sim {

// Items written as a scenario's `copy` arguments: string="Hello" | png="...".
inline std::vector<StoredPasteboardItem> itemsFrom(std::string_view arguments) {
  auto line = parseLine("copy " + std::string(arguments), 1);
  if (!line) throw ScenarioError("no items");
  ArgReader args(line->args, line->command);
  return parsePasteboardItems(args);
}

// A pasteboard whose trace is kept, at virtual time 0.
struct TracedPasteboard {
  std::ostringstream out;
  Trace trace{out, [] { return int64_t{0}; }};
  SimPasteboard pasteboard{trace};

  // The trace printed since the last call.
  std::string take() {
    std::string s = out.str();
    out.str("");
    return s;
  }
};

}  // namespace mv::sim
