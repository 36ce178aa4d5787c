/*
 * Pins down the text functions for grapheme clusters, UTF-8 and UTF-16 conversion, whitespace and
 * NFC. Most groups are tables of named cases run through one parameterized body, while loops cover
 * what is too large to list, such as Unicode's break data and the whole code space for whitespace.
 * The grapheme functions are checked against the same break offsets, with toUtf8 building part of
 * the input and the expected values, so a conversion error can also surface as a grapheme failure.
 * Ill-formed input recurs across the groups and is expected to turn into U+FFFD, not to vanish.
 */
#include "text/unicode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace mv::text {
namespace {

// Makes an owned string from a view and keeps embedded NULs, because the view carries its length.
// A bare u"a\0b" literal converted to a string would stop after the a.
std::u16string u16(std::u16string_view s) { return std::u16string(s); }

// Copies the views, which point into `text`, so that they compare directly with a case's owned
// strings.
std::vector<std::u16string> runsOf(std::u16string_view text, size_t runLength) {
  std::vector<std::u16string> out;
  for (std::u16string_view run : graphemeRuns(text, runLength)) out.emplace_back(run);
  return out;
}

// Unicode's own segmentation test data. Each line is a sequence of code points with ÷ (break) or
// × (no break) between them; the grapheme functions must break exactly at every ÷.
TEST(GraphemeBreakTest, EveryLineOfTheUnicodeTestFileBreaksWhereItSays) {
  // The path is a macro fixed when the build is configured. A missing data file fails the test
  // instead of skipping it, so segmentation can't go unchecked unnoticed.
  const std::string path = MURMURVANE_GRAPHEME_BREAK_TEST;
  ASSERT_FALSE(path.empty()) << "GraphemeBreakTest.txt was not found when configuring; install unicode-data";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "cannot read " << path;

  // The first line names the data's version. Break rules differ between Unicode versions, so other
  // data could fail lines that are right for 15.0.
  std::string text;
  std::getline(in, text);
  ASSERT_NE(text.find("GraphemeBreakTest-15.0."), std::string::npos)
      << "the test data must be for Unicode 15.0, which the Unicode library implements: " << text;

  int lines = 0;
  // Starts at 2 because the version line is already read. Skipped lines are counted too, so a
  // reported number matches the file.
  for (int number = 2; std::getline(in, text); ++number) {
    // Drops the trailing comment. Without a '#', find gives npos and the whole line stays; a line
    // that is all comment ends up with no code points and is skipped below.
    text = text.substr(0, text.find('#'));
    std::istringstream fields(text);
    std::u16string units;
    std::vector<size_t> expected;  // break offsets in UTF-16 units, after the start
    for (std::string field; fields >> field;) {
      if (field == "÷") {
        // The ÷ that opens a line precedes every code unit and is left out, so the offsets are
        // cluster ends. For "÷ 0061 × 0301 ÷ 0062 ÷" the units grow to 2 and then 3, which gives
        // {2, 3}.
        if (!units.empty()) expected.push_back(units.size());
      } else if (field != "×") {
        char32_t c = static_cast<char32_t>(std::stoul(field, nullptr, 16));
        if (c > 0xFFFF) {
          // 0xD7C0 is 0xD800 less 0x10000 >> 10, which saves subtracting 0x10000 first. For
          // U+1F44D the shift gives 0x7D and so 0xD83D, and the low ten bits 0x4D give 0xDC4D.
          units += static_cast<char16_t>(0xD7C0 + (c >> 10));
          units += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
        } else {
          units += static_cast<char16_t>(c);
        }
      }
    }
    if (units.empty()) continue;
    ++lines;

    std::vector<size_t> actual;
    size_t offset = 0;
    // A run length of 1 puts each cluster in a run of its own, so the running sum of run sizes
    // yields cluster ends in the same form as `expected`.
    for (std::u16string_view run : graphemeRuns(units, 1)) actual.push_back(offset += run.size());
    ASSERT_EQ(actual, expected) << "line " << number << ":" << text;

    // The other two functions take UTF-8, so the same line is converted for them. Each expected
    // offset ends one cluster, which makes the number of offsets the cluster count.
    const std::string utf8 = toUtf8(units);
    ASSERT_EQ(graphemeCount(utf8), expected.size()) << "line " << number;
    for (size_t n = 1; n <= expected.size(); ++n) {
      // The prefix is cut at the n-th break in UTF-16 and then converted, so no UTF-8 offsets are
      // needed. Breaks fall between code points, so the cut can't split a surrogate pair.
      ASSERT_EQ(firstGraphemes(utf8, n), toUtf8(std::u16string_view(units).substr(0, expected[n - 1])))
          << "line " << number << ", first " << n;
    }
  }
  // Without this, a file holding only its version line would run no checks and still pass.
  EXPECT_GT(lines, 500) << "the file looks truncated";
}

struct RunCase {
  const char* name;
  std::u16string text;
  // Counted in grapheme clusters, not UTF-16 units: fifteen letters and a modified emoji are 19
  // units but 16 clusters, exactly one full run of 16.
  size_t runLength;
  std::vector<std::u16string> runs;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class GraphemeRunsTest : public testing::TestWithParam<RunCase> {};

TEST_P(GraphemeRunsTest, SplitsIntoWholeClusters) {
  const RunCase& c = GetParam();
  EXPECT_EQ(runsOf(c.text, c.runLength), c.runs);
}

// One cluster short of a run of 16, so whatever is appended lands on the run's last place; k16
// fills the run, so the next cluster has to open a new one.
const std::u16string k15(15, u'a');
const std::u16string k16(16, u'a');
const std::u16string kThumbMedium = u"\U0001F44D\U0001F3FD";  // thumbs up, skin tone modifier
// Three emoji held together by U+200D: five code points and eight UTF-16 units that count as a
// single cluster.
const std::u16string kFamily = u"\U0001F468\u200D\U0001F469\u200D\U0001F467";

// Many cases put a multi-unit cluster where a run ends, since that is where splitting by units
// would cut it. Four regional indicators pair up from the left into two flags instead of merging
// into one cluster. CR LF counts once, so "a\r\n" fills a run of 2 with three units. A run length
// of 0 gives the same result as 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, GraphemeRunsTest,
    testing::Values(RunCase{"Empty", u"", 16, {}},
                    RunCase{"Sixteen", k16, 16, {k16}},
                    RunCase{"Seventeen", k16 + u"b", 16, {k16, u"b"}},
                    RunCase{"ThirtyTwo", k16 + k16, 16, {k16, k16}},
                    RunCase{"ShortOnly", u"ab", 16, {u"ab"}},
                    RunCase{"ModifiedEmojiEndsARun", k15 + kThumbMedium + u"b", 16, {k15 + kThumbMedium, u"b"}},
                    RunCase{"ModifiedEmojiStartsARun", k16 + kThumbMedium, 16, {k16, kThumbMedium}},
                    RunCase{"CombiningAccentStaysWithItsLetter", k15 + u"e\u0301x", 16, {k15 + u"e\u0301", u"x"}},
                    RunCase{"ZwjSequenceIsOneCharacter", kFamily + kFamily + u"z", 2, {kFamily + kFamily, u"z"}},
                    RunCase{"FlagsPairUp", u"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 1,
                            {u"\U0001F1E9\U0001F1EA", u"\U0001F1EB\U0001F1F7"}},
                    RunCase{"CrLfIsOneCharacter", u"a\r\nb", 2, {u"a\r\n", u"b"}},
                    RunCase{"HangulSyllableFromJamo", u"\u1100\u1161\u11A8x", 1, {u"\u1100\u1161\u11A8", u"x"}},
                    RunCase{"ZeroCountsAsOne", u"ab", 0, {u"a", u"b"}}),
    [](const testing::TestParamInfo<RunCase>& info) { return info.param.name; });

TEST(GraphemeRunsTest, RunsAreViewsThatCoverTheTextInOrder) {
  std::u16string text;
  // Each pass adds five clusters in nine UTF-16 units. The 250 clusters make fifteen runs of 16
  // and a last one of 10.
  for (int i = 0; i < 50; ++i) text += u"x\u00E9\u4E2D" + kThumbMedium + u"e\u0301";
  auto runs = graphemeRuns(text, 16);
  ASSERT_EQ(runs.size(), 16u);  // 250 characters
  // Each run has to start where the one before it ended, and the last has to end with the text.
  // Comparing addresses rules out gaps, overlaps and copies, and it means `text` must stay alive
  // and unchanged while the runs are used.
  const char16_t* at = text.data();
  for (std::u16string_view run : runs) {
    EXPECT_EQ(run.data(), at);
    at += run.size();
  }
  EXPECT_EQ(at, text.data() + text.size());
}

struct CountCase {
  const char* name;
  std::string utf8;
  size_t count;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class GraphemeCountTest : public testing::TestWithParam<CountCase> {};

TEST_P(GraphemeCountTest, CountsUserPerceivedCharacters) {
  EXPECT_EQ(graphemeCount(GetParam().utf8), GetParam().count);
}

// "a\r\n\r\nb\n\r" counts as a, CR LF, CR LF, b, LF and CR, which is 6, because only CR followed
// by LF joins. Literals are split after an escape when a hex digit follows: "\xFEa" would be read
// as one longer escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, GraphemeCountTest,
    testing::Values(CountCase{"Empty", "", 0}, CountCase{"Ascii", "abc", 3},
                    CountCase{"AsciiCrLfPairsButCrAndLfAloneDoNot", "a\r\n\r\nb\n\r", 6},
                    CountCase{"DecomposedAccent", "e\xCC\x81", 1},
                    CountCase{"ModifiedEmoji", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},
                    CountCase{"ZwjFamily",
                              "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},
                    CountCase{"TwoFlags", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 2},
                    CountCase{"IllFormedBytesCountAsReplacements", "\xFF\xFE" "a", 3},
                    CountCase{"ReplacementTakesAMark", "\xFF\xCC\x81", 1}),
    [](const testing::TestParamInfo<CountCase>& info) { return info.param.name; });

TEST(FirstGraphemesTest, TakesWholeClusters) {
  EXPECT_EQ(firstGraphemes("", 3), "");
  EXPECT_EQ(firstGraphemes("abc", 0), "");
  EXPECT_EQ(firstGraphemes("abc", 2), "ab");
  EXPECT_EQ(firstGraphemes("abc", 99), "abc");
  // The largest possible limit catches arithmetic on the count that wraps around and cuts the text
  // short.
  EXPECT_EQ(firstGraphemes("abc", SIZE_MAX), "abc");
  EXPECT_EQ(firstGraphemes("he\xCC\x81llo", 2), "he\xCC\x81");
  EXPECT_EQ(firstGraphemes("a\r\nb", 2), "a\r\n");
  // One ill-formed byte becomes the three bytes of U+FFFD, so the result isn't always a prefix of
  // the input and can be longer than the part it came from.
  EXPECT_EQ(firstGraphemes("\xFF" "abc", 2), "\xEF\xBF\xBD" "a") << "the result is well-formed UTF-8";
  EXPECT_EQ(firstGraphemes(std::string(200, 'q'), 90), std::string(90, 'q'));
}

TEST(FirstGraphemesTest, ReadsOnUntilALongClusterEnds) {
  std::string accent = "\xCC\x81";
  std::string cluster = "a";
  // One letter and 500 two-byte marks form a single cluster of 1001 bytes. Code that reads only a
  // bounded piece of text per requested cluster would cut it in the middle.
  for (int i = 0; i < 500; ++i) cluster += accent;
  EXPECT_EQ(firstGraphemes(cluster + "b" + cluster, 1), cluster);
  EXPECT_EQ(firstGraphemes(cluster + "b" + cluster, 2), cluster + "b");
  EXPECT_EQ(firstGraphemes(cluster, 1), cluster);
}

struct Utf16Case {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

void PrintTo(const Utf16Case& c, std::ostream* os) { *os << c.name; }

class ToUtf16Test : public testing::TestWithParam<Utf16Case> {};

TEST_P(ToUtf16Test, ReplacesEachMaximalIllFormedSubpart) { EXPECT_EQ(toUtf16(GetParam().utf8), GetParam().utf16); }

// One U+FFFD replaces the longest piece that could still begin a valid sequence. E2 82 is such a
// piece and gives one replacement, while C0 can't begin anything and ED can't be followed by A0,
// so those bytes are replaced one by one. In C3 C3 A9 only the first lead is lost; the second
// starts afresh and forms U+00E9 with the A9.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToUtf16Test,
    testing::Values(Utf16Case{"Empty", "", u""}, Utf16Case{"Ascii", "Hi!", u"Hi!"},
                    Utf16Case{"EmbeddedNul", std::string("a\0b", 3), u16(std::u16string_view(u"a\0b", 3))},
                    Utf16Case{"TwoThreeAndFourBytes", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80",
                              u"\u00E9\u4E2D\U0001F600"},
                    Utf16Case{"LoneTrailByte", "\x80", u"\uFFFD"},
                    Utf16Case{"TruncatedAtEnd", "a\xC3", u"a\uFFFD"},
                    Utf16Case{"TruncatedThreeByteIsOneReplacement", "\xE2\x82" "A", u"\uFFFDA"},
                    Utf16Case{"TruncatedFourByteIsOneReplacement", "\xF0\x9F\x98" "A", u"\uFFFDA"},
                    Utf16Case{"Overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
                    Utf16Case{"EncodedSurrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
                    Utf16Case{"BeyondU10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
                    Utf16Case{"NeverValidBytes", "\xFF\xFE", u"\uFFFD\uFFFD"},
                    Utf16Case{"LeadFollowedByLead", "\xC3\xC3\xA9", u"\uFFFD\u00E9"}),
    [](const testing::TestParamInfo<Utf16Case>& info) { return info.param.name; });

TEST(ToUtf8Test, OneCodePointOfEveryLengthAndTheOnesThatAreNot) {
  EXPECT_EQ(toUtf8(U'a'), "a");
  EXPECT_EQ(toUtf8(U'\u00E9'), "\xC3\xA9");
  EXPECT_EQ(toUtf8(U'\u043C'), "\xD0\xBC");
  EXPECT_EQ(toUtf8(U'\U0001F44D'), "\xF0\x9F\x91\x8D");
  // Surrogates and values above U+10FFFF are not scalar values and have no UTF-8 form. They are
  // given as numbers because a character literal can't name them.
  EXPECT_EQ(toUtf8(char32_t{0xD800}), "\xEF\xBF\xBD");
  EXPECT_EQ(toUtf8(char32_t{0x110000}), "\xEF\xBF\xBD");
}

TEST(ToUtf8Test, ReplacesUnpairedSurrogatesAndRoundTripsTheRest) {
  EXPECT_EQ(toUtf8(u"\xD800"), "\xEF\xBF\xBD");
  EXPECT_EQ(toUtf8(u"\xDC00x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(toUtf8(u"a\xD83D"), "a\xEF\xBF\xBD");
  EXPECT_EQ(toUtf8(u"\xD83D" u"a"), "\xEF\xBF\xBD" "a");
  EXPECT_EQ(toUtf8(u"\xD83D\xDE00"), "\xF0\x9F\x98\x80");
  // Every encoded length, and the highest scalar value of each.
  const std::string mixed =
      "x\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\x7F\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF";
  // The bytes 7F, DF BF, EF BF BF and F4 8F BF BF are U+007F, U+07FF, U+FFFF and U+10FFFF, where
  // an error in a length boundary would show.
  EXPECT_EQ(toUtf8(toUtf16(mixed)), mixed);
}

TEST(WhitespaceTest, IsExactlyTheSeparatorsAndTheLineControls) {
  // Zs, Zl and Zp in Unicode 15.0, then U+0009..U+000D and U+0085.
  const std::set<char32_t> members = {0x0020, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005,
                                      0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x202F, 0x205F, 0x3000, 0x2028,
                                      0x2029, 0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0085};
  // Walks the whole code space, surrogates included, so a character wrongly accepted is caught as
  // surely as one left out. The ASSERT stops at the first mismatch and avoids a flood of messages.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(isWhitespaceOrNewline(c), members.count(c) == 1) << std::hex << "U+" << static_cast<uint32_t>(c);
  }
  // Values past the last code point must also give false, so a lookup by code point needs an upper
  // bound.
  EXPECT_FALSE(isWhitespaceOrNewline(0x110000));
  EXPECT_FALSE(isWhitespaceOrNewline(0xFFFFFFFF));
}

struct CollapseCase {
  const char* name;
  std::string in;
  std::string out;
};

void PrintTo(const CollapseCase& c, std::ostream* os) { *os << c.name; }

class CollapseWhitespaceTest : public testing::TestWithParam<CollapseCase> {};

TEST_P(CollapseWhitespaceTest, JoinsThePiecesWithOneSpace) {
  EXPECT_EQ(collapseWhitespace(GetParam().in), GetParam().out);
}

// Whitespace at either end disappears, and an inner run of any length or mix becomes one space: "
// Hello,\n\n  world\t!  " gives "Hello, world !". U+200B and U+180E are format characters, not
// separators, so they stay in place despite their names.
INSTANTIATE_TEST_SUITE_P(
    Cases, CollapseWhitespaceTest,
    testing::Values(CollapseCase{"Empty", "", ""}, CollapseCase{"OnlyWhitespace", " \n\t\r\n \x0B\x0C ", ""},
                    CollapseCase{"Untouched", "one two", "one two"},
                    CollapseCase{"LinesTabsAndEnds", "  Hello,\n\n  world\t!  ", "Hello, world !"},
                    CollapseCase{"NoBreakAndIdeographicSpaces", "a\xC2\xA0" "b\xE3\x80\x80\xE3\x80\x80" "c", "a b c"},
                    CollapseCase{"LineAndParagraphSeparators", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "a b c"},
                    CollapseCase{"NextLine", "a\xC2\x85" "b", "a b"},
                    CollapseCase{"ZeroWidthSpaceIsNotWhitespace", "a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b"},
                    CollapseCase{"MongolianVowelSeparatorIsNotWhitespace", "a\xE1\xA0\x8E" "b", "a\xE1\xA0\x8E" "b"},
                    CollapseCase{"OtherControlsAreNotWhitespace", "a\x1F" "b\x08" "c", "a\x1F" "b\x08" "c"},
                    CollapseCase{"IllFormedBytesBecomeReplacements", " a \xFF b ", "a \xEF\xBF\xBD b"}),
    [](const testing::TestParamInfo<CollapseCase>& info) { return info.param.name; });

TEST(NfcTest, ComposesAndReorders) {
  EXPECT_EQ(nfc(""), "");
  EXPECT_EQ(nfc("plain ascii"), "plain ascii");
  EXPECT_EQ(nfc("cafe\xCC\x81"), "caf\xC3\xA9");
  EXPECT_EQ(nfc("\xE2\x84\xAB"), "\xC3\x85") << "ANGSTROM SIGN is a singleton";
  EXPECT_EQ(nfc("\xE1\x84\x80\xE1\x85\xA1"), "\xEA\xB0\x80") << "conjoining jamo compose";
  // The dot below has a lower combining class than the dot above, so it moves in front. No
  // composed q exists for either mark, so both remain.
  EXPECT_EQ(nfc("q\xCC\x87\xCC\xA3"), "q\xCC\xA3\xCC\x87") << "marks in canonical order";
  EXPECT_EQ(nfc("\xEF\xAC\x81"), "\xEF\xAC\x81") << "a compatibility ligature stays";
  EXPECT_EQ(nfc("a\xFF"), "a\xEF\xBF\xBD");
}

// The digest is that of nfc()'s result, on the paths that hash the text where it lies (ASCII,
// well-formed NFC) and on those that normalize it (other forms, ill-formed bytes).
TEST(NfcTest, DigestIsThatOfTheNormalizedText) {
  // The first five are already NFC, the next two are well-formed but change when normalized, and
  // the last five are ill-formed. U+FFFF, written EF BF BF, is a noncharacter but still valid
  // UTF-8 and must not be replaced.
  const std::string inputs[] = {"",
                                "plain ascii",
                                "caf\xC3\xA9 \xD0\xA1\xD1\x8A",
                                "\xEF\xAC\x81",
                                "\xEF\xBF\xBF",
                                "cafe\xCC\x81",
                                "q\xCC\x87\xCC\xA3",
                                "a\xFF",
                                "\xED\xA0\x80",
                                "caf\xC3",
                                "\xC0\xAF",
                                "\xF4\x90\x80\x80"};
  for (const std::string& s : inputs) {
    const std::string normalized = nfc(s);
    // The hash is computed here, not written as a constant, because std::hash promises equal
    // results only within one run of a program.
    EXPECT_EQ(nfcDigest(s), (NfcDigest{normalized.size(), std::hash<std::string_view>{}(normalized)}))
        << testing::PrintToString(s);
  }
}

struct CompareCase {
  const char* name;
  std::string a, b;
  int sign;
};

void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.name; }

class CompareNfcTest : public testing::TestWithParam<CompareCase> {};

TEST_P(CompareNfcTest, OrdersByScalarValuesAfterNfc) {
  const CompareCase& c = GetParam();
  // Reduces a result to -1, 0 or 1, so the tests fix the order but not the magnitude compareNFC
  // returns.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  EXPECT_EQ(sign(compareNFC(c.a, c.b)), c.sign);
  // Swapping the arguments has to flip the sign, and canonicallyEqual has to agree with a zero
  // result in both directions, or sorting and equality would contradict each other.
  EXPECT_EQ(sign(compareNFC(c.b, c.a)), -c.sign);
  EXPECT_EQ(canonicallyEqual(c.a, c.b), c.sign == 0);
  EXPECT_EQ(canonicallyEqual(c.b, c.a), c.sign == 0);
}

// U+FF61 comes before U+1F600 by scalar value, but comparing UTF-16 units would reverse them, as
// 0xFF61 is above the surrogate 0xD83D. A decomposed é sorts after f because it is compared as
// U+00E9; its raw first byte, e, would put it before.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompareNfcTest,
    testing::Values(CompareCase{"Same", "abc", "abc", 0}, CompareCase{"BothEmpty", "", "", 0},
                    CompareCase{"ComposedAndDecomposed", "caf\xC3\xA9", "cafe\xCC\x81", 0},
                    CompareCase{"AngstromSignAndLetter", "\xE2\x84\xAB", "\xC3\x85", 0},
                    CompareCase{"MarkOrder", "q\xCC\x87\xCC\xA3", "q\xCC\xA3\xCC\x87", 0},
                    CompareCase{"LigatureIsNotCanonical", "\xEF\xAC\x81", "fi", 1},
                    CompareCase{"NoCaseFolding", "B", "a", -1},
                    CompareCase{"NoCollation", "z", "\xC3\xA9", -1},
                    CompareCase{"PrefixFirst", "", "a", -1},
                    CompareCase{"ScalarOrderNotUtf16Order", "\xEF\xBD\xA1", "\xF0\x9F\x98\x80", -1},
                    CompareCase{"DecomposedSortsAsComposed", "e\xCC\x81", "f", 1}),
    [](const testing::TestParamInfo<CompareCase>& info) { return info.param.name; });

}  // namespace
}  // namespace mv::text
