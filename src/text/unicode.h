#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The core's Unicode helpers. The one place the core reaches the Unicode library; everything else
// calls these.
//
// Every function that takes UTF-8 reads an ill-formed sequence as U+FFFD (one per maximal
// subpart, the Unicode recommended practice), and every function that returns UTF-8 returns it
// well formed. None of them throws on bad input. Segmenting and normalizing a text of 2^31
// UTF-16 units or more is beyond the Unicode library: those throw std::length_error.
namespace mv::text {

// UTF-8 to UTF-16. Ill-formed sequences become U+FFFD.
std::u16string toUtf16(std::string_view utf8);
// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD.
std::string toUtf8(std::u16string_view utf16);
// One code point as UTF-8; a surrogate or a value past U+10FFFF becomes U+FFFD.
std::string toUtf8(char32_t codePoint);

// Splits `text` into consecutive runs of `runLength` user-perceived characters (extended grapheme
// clusters) each; the last run holds the rest, 1 to runLength of them. A cluster is never split
// between runs; the runs together are exactly `text`. Empty text gives no runs; a runLength of 0
// counts as 1. The views point into `text`.
std::vector<std::u16string_view> graphemeRuns(std::u16string_view text, size_t runLength);

// The number of user-perceived characters.
size_t graphemeCount(std::string_view utf8);
// The first `n` user-perceived characters, or the whole string if it has fewer. Reads only as
// far into `utf8` as it needs to.
std::string firstGraphemes(std::string_view utf8, size_t n);

// General category Z* (Zs, Zl, Zp) and the controls U+0009 (tab) to U+000D and U+0085: the
// platform's "whitespace and newline" set, so a tab collapses like a space. For Unicode 15.0 this
// is exactly the White_Space property.
bool isWhitespaceOrNewline(char32_t c);
// Splits at every character of isWhitespaceOrNewline, drops the empty pieces and joins the rest
// with one U+0020: "  a\n\n b " becomes "a b".
std::string collapseWhitespace(std::string_view utf8);

// True when the bytes are UTF-8 without an ill-formed sequence (each of which the functions
// here read as U+FFFD).
bool isWellFormedUtf8(std::string_view utf8);

// Normalization Form C.
std::string nfc(std::string_view utf8);
// Whether the two are the same text once normalized to NFC.
bool canonicallyEqual(std::string_view a, std::string_view b);
// The length and std::hash of nfc(utf8). Text in NFC already (ASCII, most typed text) is
// hashed where it lies; only other text is normalized, into a copy that is dropped at once.
struct NfcDigest {
  size_t length = 0;
  size_t hash = 0;
  bool operator==(const NfcDigest&) const = default;
};
NfcDigest nfcDigest(std::string_view utf8);
// Orders by Unicode scalar values after NFC: negative, 0 or positive. No case folding and no
// locale collation.
int compareNFC(std::string_view a, std::string_view b);

}  // namespace mv::text
