/*
 * Checks how one line of a scenario is split, how its times are read, how values are printed into
 * a trace, and how a whole run ends on a malformed script. The parser and `Trace` tests call
 * single functions. The bad-line tests feed complete scripts to a `ScenarioRunner`, which gets two
 * streams, one for the trace and one for the error message, so each can be checked apart.
 */
#include "platform/sim/scenario_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "platform/sim/scenario_runner.h"
#include "platform/sim/trace.h"

namespace mv::sim {
namespace {

// Quotes divide a token into pieces but don't end it; spaces outside them do. So `string="..."` is
// one token of two pieces, and `"org.example.T"=""` is one of three: a quoted name, a bare `=` and
// an empty quoted value, which still counts.
TEST(ScenarioParserTest, SplitsTimeCommandAndTokensWithAdjacentQuotedPieces) {
  auto line = parseLine(R"(  1.250 copy string="He said \"hi\"\n" | "org.example.T"="" # comment)", 7);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->number, 7);
  EXPECT_EQ(line->time, 1250000000);
  EXPECT_EQ(line->command, "copy");
  ASSERT_EQ(line->args.size(), 3u);
  ASSERT_EQ(line->args[0].pieces.size(), 2u);
  EXPECT_EQ(line->args[0].pieces[0].text, "string=");
  EXPECT_TRUE(line->args[0].pieces[1].quoted);
  EXPECT_EQ(line->args[0].pieces[1].text, "He said \"hi\"\n");
  EXPECT_TRUE(line->args[1].isBare());
  EXPECT_EQ(line->args[2].pieces.size(), 3u);
}

TEST(ScenarioParserTest, BlankAndCommentLinesAreSkipped) {
  EXPECT_FALSE(parseLine("", 1));
  EXPECT_FALSE(parseLine("   \t ", 1));
  EXPECT_FALSE(parseLine("# just a comment", 1));
}

// Times are whole nanoseconds, so the smallest step that shows is 0.000000001, read as 1. A
// missing integer part counts as zero; a sign or a second point is refused.
TEST(ScenarioParserTest, TimesAreExactDecimals) {
  EXPECT_EQ(parseTime("0.35"), 350000000);
  EXPECT_EQ(parseTime("12"), 12000000000);
  EXPECT_EQ(parseTime("0.000000001"), 1);
  EXPECT_EQ(parseTime(".5"), 500000000);
  EXPECT_THROW(parseTime("-1"), ScenarioError);
  EXPECT_THROW(parseTime("1.2.3"), ScenarioError);
}

// Rounding comes before the sign is decided: -0.001 becomes 0, not -0. Times instead keep three
// decimals and round up across a second, 61.999999999 to 62.000.
TEST(TraceTest, NumbersHaveAtMostTwoDecimalsAndNoTrailingZeros) {
  EXPECT_EQ(Trace::number(18), "18");
  EXPECT_EQ(Trace::number(57.714285), "57.71");
  EXPECT_EQ(Trace::number(0.35), "0.35");
  EXPECT_EQ(Trace::number(0.5), "0.5");
  EXPECT_EQ(Trace::number(-0.001), "0");
  EXPECT_EQ(Trace::number(-12.5), "-12.5");
  // Scenarios accept numbers of any length: a large one prints whole, every digit exact.
  EXPECT_EQ(Trace::number(std::ldexp(-1.0, 210)), "-1645504557321206042154969182557350504982735865633579863348609024");
  // The largest double has 309 digits before the point, so no short fixed buffer can hold the
  // text.
  EXPECT_EQ(Trace::number(std::numeric_limits<double>::max()).size(), 309u);
  EXPECT_EQ(Trace::time(450000000), "0.450");
  EXPECT_EQ(Trace::time(61999999999), "62.000");
  EXPECT_EQ(Trace::quote("a\"b\\c\nd\te"), R"("a\"b\\c\nd\te")");
  EXPECT_EQ(Trace::hex(0x120000), "0x120000");
  EXPECT_EQ(Trace::hex(0), "0x0");
}

// Every malformed line stops the run with status 2 and a message naming its line; nothing is
// printed for that line.
struct BadScenario {
  // Becomes the suffix of the test's name, where gtest accepts no spaces or punctuation.
  const char* name;
  const char* text;
  // Counted from 1 with comment lines included: `MissingArgument` expects 2 because a comment
  // comes first.
  int line;
};

void PrintTo(const BadScenario& s, std::ostream* os) { *os << s.name; }

class BadScenarioTest : public testing::TestWithParam<BadScenario> {};

TEST_P(BadScenarioTest, ExitsTwoNamingTheLine) {
  std::istringstream in(GetParam().text);
  std::ostringstream out, err;
  ScenarioRunner runner(out);
  EXPECT_EQ(runner.run(in, err), 2);
  const std::string message = err.str();
  EXPECT_NE(message.find("line " + std::to_string(GetParam().line) + ":"), std::string::npos) << message;
  // A line break inside a quoted token must not reach the message raw; `ExtraStringWithALineBreak`
  // covers that.
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << "one-line message: " << message;
  EXPECT_EQ(out.str().find("swallow"), std::string::npos) << "nothing of the bad line runs";
}

// Several scripts lack an `end` line as well, yet the bad line is what gets reported. `NoEnd` has
// no other mistake and is reported at its last line, 2.
INSTANTIATE_TEST_SUITE_P(
    Lines, BadScenarioTest,
    testing::Values(BadScenario{"UnknownCommand", "0 fly 1 2\n1 end\n", 1},
                    BadScenario{"MissingArgument", "# c\n0 middle-down 100\n1 end\n", 2},
                    BadScenario{"ExtraArgument", "0 middle-down 1 2 3\n1 end\n", 1},
                    BadScenario{"NotANumber", "0 middle-down x 2\n", 1},
                    BadScenario{"UnterminatedString", "set insertMode \"paste\n", 1},
                    BadScenario{"UnknownEscape", "set insertMode \"a\\qb\"\n", 1},
                    BadScenario{"TimeGoesBackwards", "1 pointer 1 1\n0.5 middle-down 1 2\n2 end\n", 2},
                    BadScenario{"SetupAfterTimedLine", "0 pointer 1 1\nset enabled true\n1 end\n", 2},
                    BadScenario{"SetupCommandWithTime", "0 set enabled true\n1 end\n", 1},
                    BadScenario{"TimedCommandWithoutTime", "middle-down 1 2\n", 1},
                    BadScenario{"BadSetValue", "set enabled yes\n", 1},
                    BadScenario{"BadDump", "0 dump everything\n", 1},
                    BadScenario{"BadTapDisabled", "0 tap-disabled sometimes\n", 1},
                    BadScenario{"BadKeyCode", "0 key-down 70000\n", 1},
                    BadScenario{"QuotedCommand", "0 \"middle-down\" 1 2\n", 1},
                    BadScenario{"ExtraStringWithALineBreak", "0 dump state \"a\\nb\"\n1 end\n", 1},
                    // Far too many digits to be a count at all: still a refused line, not a crash.
                    BadScenario{"ClicksBeyondAnyCount", "0 click \"Esc\" clicks=99999999999999999999\n1 end\n", 1},
                    BadScenario{"ClicksNotWhole", "0 press \"Esc\" clicks=1.5\n1 end\n", 1},
                    BadScenario{"NoEnd", "0 pointer 1 1\n0.1 pointer 2 2\n", 2}),
    [](const testing::TestParamInfo<BadScenario>& info) { return info.param.name; });

}  // namespace
}  // namespace mv::sim
