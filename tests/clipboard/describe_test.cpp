/*
 * Checks the preview and key that describe gives for a pasteboard, and that it reads no more than
 * the answer takes. Each table row fills a simulated pasteboard, wraps it in a pass-through that
 * logs the calls, and compares preview, key and log. The later tests look only at previews:
 * previewOf runs describe on exact bytes, wholeTextPreview works the answer out from the entire
 * text, and the two must agree wherever the text happens to be cut.
 */
#include "clipboard/describe.h"

#include <gtest/gtest.h>

#include <random>

#include "support/sim_pasteboard_fixture.h"
#include "text/unicode.h"

namespace mv {
namespace {

// Passes every call through and notes the reads, to show describe reads no further than it must.
class ReadLog final : public Pasteboard {
 public:
  // The inner pasteboard is not owned and must outlive the log. Each override notes its call
  // before passing it on, so `reads` keeps the order of the calls.
  explicit ReadLog(Pasteboard& inner) : inner_(inner) {}
  std::vector<std::string> reads;

  int64_t changeCount() override {
    reads.push_back("changeCount");
    return inner_.changeCount();
  }
  std::optional<std::vector<std::string>> types() override {
    reads.push_back("types");
    return inner_.types();
  }
  std::optional<std::vector<PasteboardItemRef>> items() override {
    reads.push_back("items");
    return inner_.items();
  }
  int64_t clearContents() override {
    reads.push_back("clearContents");
    return inner_.clearContents();
  }
  bool setString(std::string_view text) override {
    reads.push_back("setString");
    return inner_.setString(text);
  }
  bool writeObjects(const std::vector<PasteboardItemRef>& items) override {
    reads.push_back("writeObjects");
    return inner_.writeObjects(items);
  }
  std::optional<std::vector<FileURL>> fileURLs() override {
    reads.push_back("fileURLs");
    return inner_.fileURLs();
  }
  std::optional<std::string> stringForType(std::string_view type) override {
    reads.push_back("stringForType " + std::string(type));
    return inner_.stringForType(type);
  }
  Bytes dataForType(std::string_view type) override {
    reads.push_back("dataForType " + std::string(type));
    return inner_.dataForType(type);
  }
  // The types are joined in the caller's order, so the expected string also fixes the preference:
  // asking for TIFF before PNG would fail the row.
  std::optional<std::string> availableType(const std::vector<std::string_view>& types) override {
    std::string read = "availableType";
    for (auto t : types) read += " " + std::string(t);
    reads.push_back(read);
    return inner_.availableType(types);
  }

 private:
  Pasteboard& inner_;
};

// Each list begins with the one before it: files are asked for first, text only when there are no
// files, an image and the change count only when there is no text either. The whole list is
// compared, so an extra or reordered read fails.
const std::vector<std::string> kFileReads = {"fileURLs"};
const std::vector<std::string> kTextReads = {"fileURLs", "dataForType public.utf8-plain-text"};
const std::vector<std::string> kLaterReads = {"fileURLs", "dataForType public.utf8-plain-text",
                                              "availableType public.png public.tiff", "changeCount"};

struct Case {
  const char* name;
  std::string items;  // as a scenario's copy arguments; empty for an empty pasteboard
  int replacements;   // the content is the last of this many
  std::string preview;
  std::string key;
  std::vector<std::string> reads;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DescribeTest : public testing::TestWithParam<Case> {};

TEST_P(DescribeTest, PreviewKeyAndReads) {
  const Case& c = GetParam();
  sim::TracedPasteboard t;
  // Starting at 1, the loop makes one change fewer than `replacements`, and the replace below
  // makes the last. For 42 that is 41 clears and one replace, hence the key i:42; for 0 nothing
  // touches the pasteboard and the key is o:0.
  for (int i = 1; i < c.replacements; ++i) t.pasteboard.clearByOther();
  if (c.replacements > 0) {
    t.pasteboard.replace(c.items.empty() ? std::vector<StoredPasteboardItem>{} : sim::itemsFrom(c.items));
  }
  ReadLog log(t.pasteboard);
  ClipDescription d = describe(log);
  EXPECT_EQ(d.preview, c.preview);
  EXPECT_EQ(d.key.str(), c.key);
  EXPECT_EQ(log.reads, c.reads);
}

const std::string kLetters200(200, 'w');
// With 89 letters in front, the next cluster is the 90th, the last one a preview keeps, and must
// come through whole.
const std::string k89(89, 'a');
const std::string kThumbMedium = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // thumbs up, skin tone modifier
const std::string kFamily = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";

// Whitespace alone is still text, with an empty preview and a t: key, while an empty string falls
// through to the image or to Item. Text keys keep the spacing that previews collapse, and a
// folder's key keeps the closing slash that its preview drops.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DescribeTest,
    testing::Values(
        Case{"TwoFiles", R"(file-url="/Users/a/x.txt" | file-url="file:///Users/a/y%20z.png")", 1,
             "\xF0\x9F\x93\x84 x.txt, y z.png", "f:/Users/a/x.txt|/Users/a/y z.png", kFileReads},
        Case{"OneFolder", R"(file-url="file:///Users/a/Projects/")", 1, "\xF0\x9F\x93\x84 Projects",
             "f:/Users/a/Projects/", kFileReads},
        Case{"FilesBeforeText", R"(file-url="/a/x.txt" string="x.txt")", 1, "\xF0\x9F\x93\x84 x.txt", "f:/a/x.txt",
             kFileReads},
        Case{"Text", R"(string="  Hello,\n\n  world\t!  ")", 1, "Hello, world !", "t:  Hello,\n\n  world\t!  ",
             kTextReads},
        Case{"LongTextPreviewsNinety", "string=\"" + kLetters200 + "\"", 1, std::string(90, 'w'), "t:" + kLetters200,
             kTextReads},
        Case{"OnlyWhitespace", R"(string="  \n \t\n")", 1, "", "t:  \n \t\n", kTextReads},
        Case{"ModifiedEmojiOnTheBoundaryIsOneCharacter", "string=\"" + k89 + kThumbMedium + "xyz\"", 1,
             k89 + kThumbMedium, "t:" + k89 + kThumbMedium + "xyz", kTextReads},
        Case{"ZwjSequenceOnTheBoundaryIsOneCharacter", "string=\"" + k89 + kFamily + kFamily + "\"", 1, k89 + kFamily,
             "t:" + k89 + kFamily + kFamily, kTextReads},
        Case{"CombiningMarksAfterTheBoundaryStay", "string=\"" + k89 + "e\xCC\x81\xCC\xA3!\"", 1,
             k89 + "e\xCC\x81\xCC\xA3", "t:" + k89 + "e\xCC\x81\xCC\xA3!", kTextReads},
        Case{"TextBeforeImage", R"(png="p" string="caption")", 1, "caption", "t:caption", kTextReads},
        Case{"NotAFileURLFallsThrough", R"(file-url="https://example.com/" | string="s")", 1, "s", "t:s", kTextReads},
        Case{"WebAddressWithPlainText", R"("public.url"="https://example.com/" string="https://example.com/")", 1,
             "https://example.com/", "t:https://example.com/", kTextReads},
        Case{"EmptyTextFallsThroughToImage", R"(string="" tiff="t")", 3, "\xF0\x9F\x96\xBC Image", "i:3", kLaterReads},
        Case{"PngAtChangeCount42", R"(png="p")", 42, "\xF0\x9F\x96\xBC Image", "i:42", kLaterReads},
        Case{"TiffOnly", R"(tiff="t")", 1, "\xF0\x9F\x96\xBC Image", "i:1", kLaterReads},
        Case{"EmptyTextOnly", R"(string="")", 2, "Item", "o:2", kLaterReads},
        Case{"UnknownTypeOnly", R"("com.example.custom"="x")", 7, "Item", "o:7", kLaterReads},
        Case{"WebAddressWithoutPlainText", R"("public.url"="https://example.com/")", 1, "Item", "o:1", kLaterReads},
        Case{"EmptyPasteboard", "", 0, "Item", "o:0", kLaterReads},
        Case{"EmptiedByAnother", "", 5, "Item", "o:5", kLaterReads}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

std::string previewOf(const std::string& text) {
  sim::TracedPasteboard t;
  StoredPasteboardItem item;
  item.setData(makeBytes(text), pasteboard_type::kString);
  t.pasteboard.replace({item});
  return describe(t.pasteboard).preview;
}

// Collapsing comes first, so a run of whitespace between words counts as one of the 90 characters
// and leading whitespace as none.
std::string wholeTextPreview(const std::string& text) {
  return text::firstGraphemes(text::collapseWhitespace(text), 90);
}

// The preview of a long text is worked out from its start; it must be what the whole text gives.
// Here the 90th character straddles the first place the start is cut (byte 512), at every offset.
TEST(DescribePreviewTest, CharacterAcrossTheFirstCutIsKeptWhole) {
  const std::string modifier = "\xF0\x9F\x8F\xBD";
  // Some pieces are ill-formed on purpose: the last is a sequence broken off after two bytes, read
  // as U+FFFD, which then carries the combining mark after it.
  for (const std::string& piece : {"e\xCC\x81" + std::string("\xCC\xA3"), "e" + modifier, "e" + modifier + "\x80",
                                   kThumbMedium, kFamily, std::string("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"),
                                   std::string("\r\n"), std::string("\xE2\x82\xCC\x81")}) {
    for (size_t offset = 0; offset <= piece.size(); ++offset) {
      // The piece starts at byte 512 - offset, so the cut falls `offset` bytes into it. For the
      // 8-byte kThumbMedium at offset 4, 419 spaces and 89 letters make 508 bytes, and the cut
      // parts the thumb from its modifier. The leading spaces collapse to nothing, which leaves
      // the piece as the 90th character.
      std::string text = std::string(512 - 89 - offset, ' ') + std::string(89, 'a') + piece + " and more";
      ASSERT_EQ(previewOf(text), wholeTextPreview(text)) << sim::Trace::quote(piece) << " cut at " << offset;
    }
  }
}

// The same over texts of every sort of piece and runs of whitespace, some long enough that the
// start must be read further.
TEST(DescribePreviewTest, LongTextPreviewsAsTheWholeTextWould) {
  const std::vector<std::string> pieces = {
      "a", "Z", "\xC3\xA9", "e\xCC\x81", "\xE4\xB8\xAD", kThumbMedium, kFamily, "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA",
      "\r\n", "\xFF", "\xE2\x82", "\x80\x80\x80\x80\x80", "\xCC\x81\xCC\xA3", "\xE2\x80\x8D", "\xF0\x9F\x8F\xBD"};
  const std::vector<std::string> gaps = {" ", "\n\n", "\t \xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA8"};
  // The fixed seed gives the same 400 texts on every run, so a failing number can be reproduced.
  std::mt19937 random(29);
  for (int n = 0; n < 400; ++n) {
    std::string text;
    const size_t size = 200 + random() % 5000;
    // A gapEvery of 1 makes the text all whitespace, with an empty preview. A gap run has up to
    // 200 pieces of one to four bytes, so it alone can fill the first 512 bytes and force a
    // further read.
    const unsigned gapEvery = 1 + random() % 8, gapLength = 1 + random() % 200;
    while (text.size() < size) {
      if (random() % gapEvery == 0) {
        for (unsigned g = random() % gapLength + 1; g > 0; --g) text += gaps[random() % gaps.size()];
      } else {
        text += pieces[random() % pieces.size()];
      }
    }
    ASSERT_EQ(previewOf(text), wholeTextPreview(text)) << "text " << n << ": " << sim::Trace::quote(text);
  }
}

}  // namespace
}  // namespace mv
