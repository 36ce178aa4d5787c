/*
 * Writes a text log to a stream, one line per call, and formats the values that go into it. line()
 * reads the clock on every call, while dumpLine() leaves it alone. The formatters are static and
 * touch neither the stream nor the clock.
 */
#include "platform/sim/trace.h"

#include <cmath>
#include <cstdio>

namespace mv::sim {

void Trace::line(std::string_view effect) { out_ << time(now_()) << ' ' << effect << '\n'; }

void Trace::dumpLine(std::string_view text) { out_ << "  " << text << '\n'; }

std::string Trace::number(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
  // The largest finite double has 309 digits before the point.
  char buf[320];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  std::string s = buf;
  // 18.00 loses its zeros, then its point, and becomes 18. The point stops the loop, so 100.00
  // keeps the zeros of 100.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  // A small negative such as -0.001 prints as -0.00 and is trimmed to -0.
  if (s == "-0") s = "0";
  return s;
}

// Adding half a millisecond before dividing rounds: 1,499,999 ns gives 0.001 and 1,500,000 ns
// gives 0.002.
std::string Trace::time(int64_t nanos) {
  // Rounded to the millisecond, printed from integers so that no binary fraction shows.
  int64_t millis = (nanos + 500000) / 1000000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(millis / 1000),
                static_cast<long long>(millis % 1000));
  return buf;
}

std::string Trace::quote(std::string_view text) {
  std::string s = "\"";
  for (char c : text) {
    switch (c) {
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      case '\n': s += "\\n"; break;
      case '\t': s += "\\t"; break;
      default: s += c;
    }
  }
  s += '"';
  return s;
}

std::string Trace::hex(uint64_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
  return buf;
}

}  // namespace mv::sim
