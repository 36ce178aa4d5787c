#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace mv::fuzz {

// A broken property is a crash for libFuzzer: it keeps the input and stops.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "property broken: %s\n", what.c_str());
  std::abort();
}

inline void expect(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

// Splits at every `separator` byte; n separators give n + 1 pieces.
inline std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == separator) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The record, group and unit separators of ASCII: the byte formats of the targets are written
// with them, so a seed can be written with printf.
inline constexpr char kRecord = '\x1E';
inline constexpr char kGroup = '\x1D';
inline constexpr char kUnit = '\x1F';

}  // namespace mv::fuzz
