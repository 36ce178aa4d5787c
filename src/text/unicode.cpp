#include "text/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

namespace mv::text {

namespace {

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Reads the code point at s[i] and moves i past it. An ill-formed sequence reads as one U+FFFD per
// maximal subpart, so decoding never loses sync and never reads past the end.
char32_t nextCodePoint(std::string_view s, size_t& i) {
  const uint8_t* p = bytes(s);
  const size_t length = s.size();
  UChar32 c;
  U8_NEXT_OR_FFFD(p, i, length, c);
  return static_cast<char32_t>(c);
}

void appendUtf8(std::string& out, char32_t c) {
  char buf[U8_MAX_LENGTH];
  size_t n = 0;
  U8_APPEND_UNSAFE(buf, n, c);
  out.append(buf, n);
}

void appendUtf16(std::u16string& out, char32_t c) {
  if (c <= 0xFFFF) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    out.push_back(static_cast<char16_t>(U16_LEAD(c)));
    out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
  }
}

int32_t icuLength(size_t units) {
  if (units > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::length_error("text too long for the Unicode library");
  }
  return static_cast<int32_t>(units);
}

// One character break iterator per thread, made on first use. Making one costs far more than
// segmenting a short string (see bench/text_bench.cpp), and an iterator must not be shared
// between threads.
icu::BreakIterator& characterIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) throw std::runtime_error("no character break iterator: Unicode data missing");
    return it;
  }();
  return *iterator;
}

// The thread's iterator set on a UTF-16 text for the lifetime of this object. The text is not
// copied: it must outlive the Boundaries.
class Boundaries {
 public:
  explicit Boundaries(std::u16string_view text) : iterator_(characterIterator()) {
    UErrorCode status = U_ZERO_ERROR;
    utext_openUChars(&utext_, text.data(), icuLength(text.size()), &status);
    iterator_.setText(&utext_, status);
    if (U_FAILURE(status)) {
      utext_close(&utext_);
      throw std::runtime_error("cannot segment text");
    }
  }
  ~Boundaries() { utext_close(&utext_); }
  Boundaries(const Boundaries&) = delete;
  Boundaries& operator=(const Boundaries&) = delete;

  // The next cluster boundary, in UTF-16 units; kDone after the end of the text.
  static constexpr size_t kDone = std::numeric_limits<size_t>::max();
  size_t next() {
    int32_t b = iterator_.next();
    return b == icu::BreakIterator::DONE ? kDone : static_cast<size_t>(b);
  }

 private:
  icu::BreakIterator& iterator_;
  UText utext_ = UTEXT_INITIALIZER;
};

const icu::Normalizer2& nfcNormalizer() {
  static const icu::Normalizer2* normalizer = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || !n) throw std::runtime_error("no NFC normalizer: Unicode data missing");
    return n;
  }();
  return *normalizer;
}

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::u16string toUtf16(std::string_view utf8) {
  // A code point never takes more UTF-16 units than UTF-8 bytes, nor does a replaced sequence.
  std::u16string out(utf8.size(), u'\0');
  const uint8_t* p = bytes(utf8);
  size_t i = 0, o = 0;
  while (i < utf8.size()) {
    if (p[i] < 0x80) {
      out[o++] = p[i++];
      continue;
    }
    char32_t c = nextCodePoint(utf8, i);
    U16_APPEND_UNSAFE(out, o, c);
  }
  out.resize(o);
  return out;
}

std::string toUtf8(std::u16string_view utf16) {
  // Three bytes per unit at most: a surrogate pair is two units and four bytes.
  std::string out(utf16.size() * 3, '\0');
  size_t i = 0, o = 0;
  const size_t length = utf16.size();
  while (i < length) {
    if (utf16[i] < 0x80) {
      out[o++] = static_cast<char>(utf16[i++]);
      continue;
    }
    UChar32 c;
    U16_NEXT_OR_FFFD(utf16, i, length, c);
    U8_APPEND_UNSAFE(out, o, c);
  }
  out.resize(o);
  return out;
}

std::string toUtf8(char32_t codePoint) {
  UChar32 c = static_cast<UChar32>(codePoint);
  if (codePoint > 0x10FFFF || U_IS_SURROGATE(c)) c = 0xFFFD;
  std::string out(4, '\0');
  size_t o = 0;
  U8_APPEND_UNSAFE(out, o, c);
  out.resize(o);
  return out;
}

std::vector<std::u16string_view> graphemeRuns(std::u16string_view text, size_t runLength) {
  std::vector<std::u16string_view> runs;
  if (text.empty()) return runs;
  runLength = std::max<size_t>(runLength, 1);
  // A cluster is at least one unit, so this bound is never exceeded: one allocation.
  runs.reserve(text.size() / runLength + 1);
  Boundaries boundaries(text);
  size_t start = 0, clusters = 0;
  for (size_t b = boundaries.next(); b != Boundaries::kDone; b = boundaries.next()) {
    if (++clusters == runLength) {
      runs.push_back(text.substr(start, b - start));
      start = b;
      clusters = 0;
    }
  }
  if (start < text.size()) runs.push_back(text.substr(start));
  return runs;
}

size_t graphemeCount(std::string_view utf8) {
  if (utf8.empty()) return 0;
  if (isAscii(utf8)) {
    // CR LF is the one ASCII pair that forms a single cluster.
    size_t pairs = 0;
    for (size_t i = 1; i < utf8.size(); ++i) pairs += utf8[i - 1] == '\r' && utf8[i] == '\n';
    return utf8.size() - pairs;
  }
  std::u16string text = toUtf16(utf8);
  Boundaries boundaries(text);
  size_t count = 0;
  while (boundaries.next() != Boundaries::kDone) ++count;
  return count;
}

std::string firstGraphemes(std::string_view utf8, size_t n) {
  if (n == 0) return {};
  // Decodes a growing prefix and segments it. Whether a boundary falls before a character
  // depends on what precedes it and on that character alone, so a boundary found before the
  // last character of the prefix is a boundary of the whole text. n clusters need at least
  // n + 1 units to be confirmed that way (or the whole text).
  std::u16string prefix;
  size_t read = 0;
  size_t want = std::min(n, utf8.size()) + 1;
  for (;;) {
    while (read < utf8.size() && prefix.size() < want) appendUtf16(prefix, nextCodePoint(utf8, read));
    const bool whole = read >= utf8.size();
    Boundaries boundaries(prefix);
    size_t clusters = 0;
    for (size_t b = boundaries.next(); b != Boundaries::kDone; b = boundaries.next()) {
      if (b == prefix.size() && !whole) break;
      if (++clusters == n) return toUtf8(std::u16string_view(prefix).substr(0, b));
    }
    if (whole) return toUtf8(prefix);
    want *= 2;
  }
}

bool isWhitespaceOrNewline(char32_t c) {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c == 0x85) return true;
  if (c > 0x10FFFF) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return true;
    default: return false;
  }
}

std::string collapseWhitespace(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  const uint8_t* p = bytes(utf8);
  bool gap = false;  // whitespace seen since the last piece
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t c = p[i] < 0x80 ? p[i++] : nextCodePoint(utf8, i);
    if (isWhitespaceOrNewline(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) {
      out += ' ';
      gap = false;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      appendUtf8(out, c);
    }
  }
  return out;
}

bool isWellFormedUtf8(std::string_view utf8) {
  if (isAscii(utf8)) return true;
  const uint8_t* p = bytes(utf8);
  const size_t length = utf8.size();
  for (size_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(p, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

namespace {

// True when nfc() would return the text unchanged: it is well-formed (nfc reads an ill-formed
// sequence as U+FFFD) and in NFC. Reads the UTF-8 in place.
bool isNormalizedUtf8(std::string_view utf8) {
  if (!isWellFormedUtf8(utf8)) return false;
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece piece(utf8.data(), icuLength(utf8.size()));
  const bool normalized = nfcNormalizer().isNormalizedUTF8(piece, status);
  return U_SUCCESS(status) && normalized;
}

}  // namespace

std::string nfc(std::string_view utf8) {
  if (isAscii(utf8)) return std::string(utf8);
  std::u16string text = toUtf16(utf8);
  const icu::Normalizer2& normalizer = nfcNormalizer();
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString source(false, text.data(), icuLength(text.size()));  // read-only alias
  if (normalizer.isNormalized(source, status) && U_SUCCESS(status)) return toUtf8(text);
  status = U_ZERO_ERROR;
  icu::UnicodeString normalized = normalizer.normalize(source, status);
  if (U_FAILURE(status)) throw std::runtime_error("NFC normalization failed");
  return toUtf8(std::u16string_view(normalized.getBuffer(), static_cast<size_t>(normalized.length())));
}

bool canonicallyEqual(std::string_view a, std::string_view b) { return a == b || nfc(a) == nfc(b); }

NfcDigest nfcDigest(std::string_view utf8) {
  auto digest = [](std::string_view s) { return NfcDigest{s.size(), std::hash<std::string_view>{}(s)}; };
  if (isAscii(utf8) || isNormalizedUtf8(utf8)) return digest(utf8);
  return digest(nfc(utf8));
}

int compareNFC(std::string_view a, std::string_view b) {
  // UTF-8 byte order is scalar value order, and std::string compares bytes as unsigned.
  int c = nfc(a).compare(nfc(b));
  return (c > 0) - (c < 0);
}

}  // namespace mv::text
