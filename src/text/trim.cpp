/*
 * Trims by decoding to UTF-16, moving an index inward from each end by whole code points, and
 * encoding the span between them. Ill-formed input bytes outside the trimmed ends come back as
 * U+FFFD.
 */
#include "text/trim.h"

#include "text/unicode.h"

namespace mv::text {

namespace {
bool isHigh(char16_t c) { return c >= 0xD800 && c < 0xDC00; }
bool isLow(char16_t c) { return c >= 0xDC00 && c < 0xE000; }

// The code point starting at s[i] and its length in units; a lone surrogate stands for itself.
char32_t codePointAt(std::u16string_view s, size_t i, size_t& units) {
  if (isHigh(s[i]) && i + 1 < s.size() && isLow(s[i + 1])) {
    units = 2;
    // For D83D DE00: 0x3D << 10 is 0xF400, plus 0x200 and 0x10000 gives 0x1F600.
    return 0x10000 + ((static_cast<char32_t>(s[i]) - 0xD800) << 10) + (s[i + 1] - 0xDC00);
  }
  units = 1;
  return s[i];
}
}  // namespace

std::string trimWhitespaceAndNewlines(std::string_view utf8) {
  std::u16string s = toUtf16(utf8);
  size_t begin = 0, units = 0;
  while (begin < s.size() && isWhitespaceOrNewline(codePointAt(s, begin, units))) begin += units;
  size_t end = s.size();
  // Text that is all white space has begin == end here and yields an empty string.
  while (end > begin) {
    size_t start = end - 1;
    if (start > begin && isLow(s[start]) && isHigh(s[start - 1])) --start;
    if (!isWhitespaceOrNewline(codePointAt(s, start, units))) break;
    end = start;
  }
  return toUtf8(std::u16string_view(s).substr(begin, end - begin));
}

}  // namespace mv::text
