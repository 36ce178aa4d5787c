#include "platform/linux/stderr_lines.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace mv::linux_platform {
namespace {

using namespace std::string_literals;

struct PrintableCase {
  const char* name;
  std::string text;
  std::string shown;
};

void PrintTo(const PrintableCase& c, std::ostream* os) { *os << c.name; }

class PrintableTest : public testing::TestWithParam<PrintableCase> {};

// What a terminal would act on, or could not show, comes out as the bytes it was, so nothing
// reaches the user's terminal that moves the cursor, recolours it, breaks a line or reorders
// the text, and the escaped bytes still tell what the library said.
TEST_P(PrintableTest, EscapesExactlyWhatIsNotPrintable) { EXPECT_EQ(printable(GetParam().text), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(
    Texts, PrintableTest,
    testing::Values(
        PrintableCase{"PrintableUtf8StaysAsItIs", "model in /home/j\xC3\xBCrgen/\xE6\x97\xA5 \xF0\x9F\x8E\xA4 ok",
                      "model in /home/j\xC3\xBCrgen/\xE6\x97\xA5 \xF0\x9F\x8E\xA4 ok"},
        PrintableCase{"BytesOfAnotherEncoding", "read c\xFF\xFE" "BF2", "read c\\xFF\\xFEBF2"},
        PrintableCase{"TerminalControls", "a\tb\nc\x1B[31md\x7F\r", "a\\x09b\\x0Ac\\x1B[31md\\x7F\\x0D"},
        PrintableCase{"Nul", "a\0b"s, "a\\x00b"},
        PrintableCase{"C1Controls", "next\xC2\x85line \xC2\x9B" "2J", "next\\xC2\\x85line \\xC2\\x9B2J"},
        PrintableCase{"LineSeparatorsAndBidiControls", "a\xE2\x80\xA8" "b\xE2\x80\xAE" "c\xE2\x81\xA6" "d\xD8\x9C",
                      "a\\xE2\\x80\\xA8b\\xE2\\x80\\xAEc\\xE2\\x81\\xA6d\\xD8\\x9C"},
        // Ill-formed sequences: each byte that starts none is escaped on its own, and what
        // follows is read afresh.
        PrintableCase{"CutShortSequence", "\xE2\x82" "a\xE2\x82", "\\xE2\\x82a\\xE2\\x82"},
        PrintableCase{"Overlong", "\xC0\xAF\xE0\x80\xAF", "\\xC0\\xAF\\xE0\\x80\\xAF"},
        PrintableCase{"Surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        PrintableCase{"BeyondUnicode", "\xF4\x90\x80\x80\xF5", "\\xF4\\x90\\x80\\x80\\xF5"},
        PrintableCase{"LoneContinuationBeforeAGoodCharacter", "\x80\xC3\xA9", "\\x80\xC3\xA9"}),
    [](const testing::TestParamInfo<PrintableCase>& info) { return info.param.name; });

// A long message is cut at a character or an escape, never inside one, and says it was cut.
TEST(PrintableTest, LongTextEndsInAnEllipsisWithinTheLimit) {
  const std::string ellipsis = "\xE2\x80\xA6";
  EXPECT_EQ(printable(std::string(20, 'a'), 20), std::string(20, 'a')) << "exactly the limit is not cut";
  EXPECT_EQ(printable(std::string(21, 'a'), 20), std::string(17, 'a') + ellipsis);
  EXPECT_EQ(printable("aaaaaaaaaaaaaaaa\xC3\xA9\xC3\xA9\xC3\xA9", 20), "aaaaaaaaaaaaaaaa" + ellipsis);
  std::string escapes;
  for (int i = 0; i < 4; ++i) escapes += "\\xFF";
  EXPECT_EQ(printable(std::string(300, '\xFF'), 20), escapes + ellipsis);
}

class RelayTest : public testing::Test {
 protected:
  ~RelayTest() override { setVerbose(false); }
  static std::string written(const std::function<void()>& write) {
    testing::internal::CaptureStderr();
    write();
    return testing::internal::GetCapturedStderr();
  }
};

// A library's message reaches standard error only when asked for, a line of the agent's for
// each of its lines, marked with its name.
TEST_F(RelayTest, LibraryLinesOnlyWhenVerboseEachMarkedAndPrintable) {
  const std::string message = "  Failed to read\t \r\n\n \t\nread c\xFF\x1B[2J junk\n";
  EXPECT_EQ(written([&] { relay("pocketsphinx", message); }), "");
  setVerbose(true);
  EXPECT_EQ(written([&] { relay("pocketsphinx", message); }),
            "murmurvane: pocketsphinx: Failed to read\n"
            "murmurvane: pocketsphinx: read c\\xFF\\x1B[2J junk\n");
}

// The agent's own lines stay one line each, whatever they carry (a path with a line break in it).
TEST_F(RelayTest, TheAgentsLineIsOneLineWhateverItCarries) {
  EXPECT_EQ(written([] { say("the folder /tmp/a\nb is incomplete"); }),
            "murmurvane: the folder /tmp/a\\x0Ab is incomplete\n");
  EXPECT_EQ(written([] { sayLibraryEndsAgent("the audio library (PulseAudio)"); }),
            "murmurvane: the audio library (PulseAudio) hit an error it cannot recover from and ends the agent; "
            "start Murmurvane again, with --verbose to see the error\n");
}

}  // namespace
}  // namespace mv::linux_platform
