#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace mv::sim {

// Everything the simulated program does that the outside world could see, one line each,
// stamped with the virtual time. The one place trace text is formatted.
class Trace {
 public:
  Trace(std::ostream& out, std::function<int64_t()> nowNanos) : out_(out), now_(std::move(nowNanos)) {}

  void line(std::string_view effect);
  // Untimed continuation lines of a dump, indented by two spaces.
  void dumpLine(std::string_view text);

  // Number with at most two decimals and no trailing zeros: 18, 57.71, 0.35.
  static std::string number(double value);
  // Seconds with three decimals.
  static std::string time(int64_t nanos);
  // A string quoted as in scenarios: \" \\ \n \t escaped.
  static std::string quote(std::string_view text);
  static std::string hex(uint64_t value);
  static std::string boolean(bool value) { return value ? "true" : "false"; }

 private:
  std::ostream& out_;
  std::function<int64_t()> now_;
};

}  // namespace mv::sim
