/*
 * Turns messages into single, bounded lines on standard error. relay splits a library's message
 * and hands each line to say; say escapes the text through printable, adds the prefix and the
 * newline, and passes the whole line to writeAll. The atomic verbosity flag is the only shared
 * state: relay and sayLibraryEndsAgent read it, while say prints regardless.
 */
#include "platform/linux/stderr_lines.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace mv::linux_platform {

namespace {

std::atomic<bool> gVerbose{false};

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// The length of the well-formed UTF-8 sequence at the start of `s` (Unicode's table 3-7), with
// its code point in `c`; 0 when the first byte does not begin one.
size_t decode(std::string_view s, char32_t& c) {
  // Reading past the end gives 0, which lies below every range allowed for a continuation byte, so
  // a sequence cut short fails the loop's check.
  auto byte = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  const unsigned b0 = byte(0);
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  size_t length = 0;
  unsigned low = 0x80, high = 0xBF;  // the range of the second byte
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII; the raised
  // lower bounds for 0xE0 and 0xF0 exclude overlong forms too.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Indexed by length, the mask keeps the payload bits of the first byte. For E2 80 A6 the value
  // goes from 0x2 to 0x80 to 0x2026.
  const char32_t leadBits[] = {0, 0, 0x1F, 0x0F, 0x07};
  char32_t value = b0 & leadBits[length];
  for (size_t i = 1; i < length; ++i) {
    const unsigned b = byte(i);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return 0;
    value = value << 6 | (b & 0x3F);
  }
  c = value;
  return length;
}

bool isPrintable(char32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return false;
  if (c == 0x061C || c == 0x200E || c == 0x200F) return false;
  if (c >= 0x2028 && c <= 0x202E) return false;
  return c < 0x2066 || c > 0x2069;
}

void writeAll(std::string_view line) {
  while (!line.empty()) {
    // A write may take only part of the line, so the loop goes on with the rest. An interrupted
    // call is repeated; after another error the rest is dropped, as there is nowhere left to
    // report it.
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void setVerbose(bool on) { gVerbose = on; }
bool verbose() { return gVerbose; }

std::string printable(std::string_view text, size_t maxBytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(std::min(text.size(), maxBytes));
  size_t fits = 0;  // the length at the last character boundary that leaves room for the ellipsis
  // Stopping once the output is over the limit keeps the work small for a huge text.
  while (!text.empty() && out.size() <= maxBytes) {
    char32_t c = 0;
    size_t length = decode(text, c);
    if (length > 0 && isPrintable(c)) {
      out.append(text.substr(0, length));
    } else {
      // A well-formed but unprintable character is escaped whole, U+200E as \xE2\x80\x8E. An
      // ill-formed byte is escaped alone, so decoding resumes at the very next byte.
      length = length > 0 ? length : 1;
      for (size_t i = 0; i < length; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        out += {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
      }
    }
    text.remove_prefix(length);
    // With the default 1000 bytes and a three-byte ellipsis, this remembers the last boundary at
    // or below 997.
    if (out.size() + kEllipsis.size() <= maxBytes) fits = out.size();
  }
  if (out.size() > maxBytes) {
    out.resize(fits);
    out += kEllipsis;
  }
  return out;
}

void say(std::string_view text) {
  // The newline is added after escaping, because printable would turn it into \x0A.
  writeAll("murmurvane: " + printable(text) + "\n");
}

void relay(std::string_view library, std::string_view message) {
  if (!verbose()) return;
  while (!message.empty()) {
    const size_t end = message.find('\n');
    std::string_view line = message.substr(0, end);
    message.remove_prefix(end == std::string_view::npos ? message.size() : end + 1);
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
    say(std::string(library) + ": " + std::string(line));
  }
}

void sayLibraryEndsAgent(std::string_view library) {
  // The verbose wording points to a message above, so the caller has to relay that message first.
  say(std::string(library) + " hit an error it cannot recover from and ends the agent" +
      (verbose() ? " (its message is above); start Murmurvane again"
                 : "; start Murmurvane again, with --verbose to see the error"));
}

}  // namespace mv::linux_platform
