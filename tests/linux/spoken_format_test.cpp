#include "platform/speech/spoken_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

namespace mv::linux_platform {
namespace {

struct SpokenCase {
  const char* name;
  const char* heard;
  const char* typed;
};

void PrintTo(const SpokenCase& c, std::ostream* os) { *os << c.name; }
std::string caseName(const testing::TestParamInfo<SpokenCase>& info) { return info.param.name; }

class SpokenFormatTest : public testing::TestWithParam<SpokenCase> {};

TEST_P(SpokenFormatTest, TypesWhatWasDictated) { EXPECT_EQ(formatSpoken(GetParam().heard), GetParam().typed); }

// Spoken marks, and the same words where they belong to the sentence.
INSTANTIATE_TEST_SUITE_P(
    Marks, SpokenFormatTest,
    testing::Values(
        SpokenCase{"CommaAndPeriod", "please send a report to the team before friday comma thanks period",
                   "Please send a report to the team before Friday, thanks."},
        SpokenCase{"SentenceEnds", "is it done question mark yes exclamation point great full stop ok exclamation mark",
                   "Is it done? Yes! Great. Ok!"},
        SpokenCase{"ColonSemicolonEllipsis", "note colon one semicolon two semi colon three ellipsis",
                   "Note: one; two; three..."},
        SpokenCase{"DashIsSpacedHyphenJoins", "a well hyphen known fact dash mostly",
                   "A well-known fact \xE2\x80\x93 mostly"},
        SpokenCase{"QuotesAndParenthesesHugTheirWords",
                   "he said open quote hello close quote open parenthesis twice close paren period",
                   "He said \"hello\" (twice)."},
        SpokenCase{"QuoteAfterASentenceStartsOne", "done period open quote yes end quote", "Done. \"Yes\""},
        SpokenCase{"NewLineKeepsCaseNewParagraphStartsASentence",
                   "dear team new line see below new paragraph best wishes",
                   "Dear team\nsee below\n\nBest wishes"},
        SpokenCase{"MarksFirstOrAlone", "comma", ","},
        SpokenCase{"DashStartingALine", "list new line dash item", "List\n\xE2\x80\x93 item"},
        // A mark phrase after a determiner or before "of" is a noun of the sentence.
        SpokenCase{"PeriodOfIsAWord", "a trial period of two weeks", "A trial period of two weeks"},
        SpokenCase{"ArticleKeepsTheWord", "the colon of the screen needs a comma", "The colon of the screen needs a comma"},
        SpokenCase{"DeterminerKeepsATwoWordPhrase", "this new line of products", "This new line of products"},
        SpokenCase{"OnlyTheNounUseStaysAWord", "wait for the period period", "Wait for the period."},
        SpokenCase{"CaseAndSpacesOfTheInput", "  hello   COMMA NASA ", "Hello, NASA"},
        SpokenCase{"Nothing", "   ", ""}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    Case, SpokenFormatTest,
    testing::Values(
        SpokenCase{"IAndItsContractions", "yes i think i'm sure i've said i'll go and i'd stay",
                   "Yes I think I'm sure I've said I'll go and I'd stay"},
        SpokenCase{"DaysAndMonths", "on monday in january and october", "On Monday in January and October"},
        // Months that are also words are names only before a number.
        SpokenCase{"MayAndMarchAreWordsUnlessDated", "we may march on may twenty one",
                   "We may march on May 21"},
        SpokenCase{"NamesPlacesAndLanguages", "ask english speakers in paris or emma in new york and salt lake city",
                   "Ask English speakers in Paris or Emma in New York and Salt Lake City"},
        // Names that are also words, and names the list lacks, keep the recognizer's case.
        SpokenCase{"WordsThatAreNamesToo", "we will mark the bill on fine china for zelda",
                   "We will mark the bill on fine china for zelda"},
        SpokenCase{"APartOfANameIsAWord", "a new car by a salt lake", "A new car by a salt lake"}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    Numbers, SpokenFormatTest,
    testing::Values(
        SpokenCase{"TensAndUnits", "thirty two people and ten more", "32 people and 10 more"},
        SpokenCase{"HundredAnd", "three hundred and twelve pages", "312 pages"},
        SpokenCase{"AYear", "in two thousand twenty six", "In 2026"},
        SpokenCase{"HundredsAsAYear", "since nineteen hundred", "Since 1900"},
        SpokenCase{"YearsInTwoHalves", "from nineteen eighty four to twenty twenty six or eighteen twelve",
                   "From 1984 to 2026 or 1812"},
        // Only a century of 18 to 20 starts a year; other pairs are two numbers.
        SpokenCase{"PairsThatAreNotYears", "eleven fifteen and twenty twenty dollars or twenty five hundred",
                   "11 15 and 20 $20 or 2500"},
        SpokenCase{"LargeNumbersAreGrouped", "twelve thousand five hundred and one million two hundred thousand",
                   "12,500 and 1,200,000"},
        SpokenCase{"SmallNumbersStayWords", "one or two of us and three cats", "One or two of us and three cats"},
        SpokenCase{"PercentAndDollars", "five percent of nine per cent costs five dollars or one dollar",
                   "5% of 9% costs $5 or $1"},
        SpokenCase{"BigMoney", "twenty five thousand dollars", "$25,000"},
        SpokenCase{"NotNumbers", "the nineties and a hundred ideas", "The nineties and a hundred ideas"},
        // What cannot continue a cardinal starts the next word or number.
        SpokenCase{"AdjacentNumbersStaySeparate", "twenty five six and forty forty", "25 six and 40 40"},
        SpokenCase{"AndWithoutMoreNumberIsAWord", "two hundred and counting", "200 and counting"},
        SpokenCase{"ZeroIsAWord", "zero and twenty zero", "Zero and 20 zero"},
        SpokenCase{"ScaleOutOfOrder", "two thousand three thousand", "2000 3000"},
        SpokenCase{"LoneScaleWords", "hundred thousand", "Hundred thousand"}),
    caseName);

// A clock time needs "at" before it or the half of the day after it.
INSTANTIATE_TEST_SUITE_P(
    Times, SpokenFormatTest,
    testing::Values(
        SpokenCase{"AfterAt", "meet me at nine thirty or at ten oh five", "Meet me at 9:30 or at 10:05"},
        SpokenCase{"TwentyFourHours", "the train is at fourteen forty five", "The train is at 14:45"},
        SpokenCase{"HalfOfTheDay", "seven p m or nine thirty a m or eleven am", "7 p.m. or 9:30 a.m. or 11 a.m."},
        SpokenCase{"ItsPeriodEndsTheSentence", "call me at six pm period thanks", "Call me at 6 p.m. Thanks"},
        SpokenCase{"AnHourAloneStaysAWord", "the bus leaves at seven and i am here at nine",
                   "The bus leaves at seven and I am here at nine"},
        SpokenCase{"NotATime", "at one or two and at nine a meeting and at five fifty dollars",
                   "At one or two and at nine a meeting and at five $50"},
        SpokenCase{"NoHalfOfTheDayAfterTwelve", "fourteen pm", "14 pm"}),
    caseName);

// A pause on both sides of a mark phrase says it was dictated as a mark; a pause on one side is
// not enough, since speakers pause before a noun as well.
TEST(SpokenFormatPauseTest, PausesAroundAPhraseMakeItAMark) {
  auto words = [](double before, double after) {
    return std::vector<SpokenWord>{{"wait", std::nullopt, 0.0},
                                   {"for", 0.0, 0.0},
                                   {"the", 0.0, before},
                                   {"period", before, after},
                                   {"of", after, std::nullopt}};
  };
  EXPECT_EQ(formatSpoken(words(0.05, 0.05)), "Wait for the period of");
  EXPECT_EQ(formatSpoken(words(0.6, 0.05)), "Wait for the period of");
  EXPECT_EQ(formatSpoken(words(0.6, 0.6)), "Wait for the. Of");
}

// With a language model, a phrase that reads as part of its sentence stays words, and the model
// is asked with the sentence's own words: marks left out, a new sentence after one that ends.
TEST(SpokenFormatOddsTest, TheModelKeepsWhatReadsAsASentence) {
  std::vector<std::string> asked;
  auto odds = [&](double markWord) {
    return [&asked, markWord](std::span<const std::string> history, const std::string& word) {
      std::string line;
      for (const std::string& h : history) line += h + " ";
      asked.push_back(line + "-> " + word);
      return word == "comma" || word == "period" ? markWord : -1.0;
    };
  };
  std::vector<SpokenWord> words;
  for (const char* w : {"hi", "period", "put", "a", "comma", "here"}) words.push_back({w, std::nullopt, std::nullopt});
  // The phrase costs its own odds against none: with the others equal, -1 fits, -9 does not.
  EXPECT_EQ(formatSpoken(words, odds(-1)), "Hi period put a comma here");
  words[3].text = "in";
  EXPECT_EQ(formatSpoken(words, odds(-9)), "Hi. Put in, here");
  EXPECT_NE(std::find(asked.begin(), asked.end(), "put in -> comma"), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), "in comma -> here"), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), "comma here -> </s>"), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), "<s> hi -> period"), asked.end());
  // After "period" the sentence starts again.
  asked.clear();
  words = {{"hi", std::nullopt, std::nullopt}, {"period", std::nullopt, std::nullopt}, {"comma", std::nullopt, std::nullopt}};
  formatSpoken(words, odds(-9));
  EXPECT_NE(std::find(asked.begin(), asked.end(), "<s> -> comma"), asked.end());
}

}  // namespace
}  // namespace mv::linux_platform
