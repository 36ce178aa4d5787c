// The CLIPBOARD pasteboard against a real X server, with xclip as the other application.
#include <gtest/gtest.h>

#include <memory>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/qt/qt_clipboard.h"
#include "ui_xvfb.h"

namespace mv::desktop {
namespace {

using uitest::BackgroundClient;
using uitest::runClient;
using uitest::spin;
using uitest::waitUntil;

class QtClipboardTest : public testing::Test {
 protected:
  QtClipboardTest() : pasteboard(makeQtPasteboard()) {
    pasteboard->onChange = [this] { reported = pasteboard->changeCount(); };
    // Qt tells of the clipboard's first owner as it starts: that report is over before a copy.
    spin(200);
    waitUntil([&] { return reported == pasteboard->changeCount(); });
  }

  // Another client copies `data` as `target` and holds the selection until the test ends.
  void otherCopies(const std::string& target, const std::string& data, const std::string& selection = "clipboard") {
    const int64_t before = pasteboard->changeCount();
    owners.push_back(std::make_unique<BackgroundClient>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", selection, "-target", target, "-in"}, data));
    ASSERT_TRUE(owners.back()->started()) << "xclip (Debian package xclip) is needed";
    if (selection == "clipboard") {
      // The copy is read off the main thread, and reported once it is there.
      ASSERT_TRUE(waitUntil([&] { return pasteboard->changeCount() != before && reported == pasteboard->changeCount(); }))
          << "no owner change seen, or the copy was never reported";
    }
  }

  // Owners killed here take the selection with them; that change is seen within this test.
  void TearDown() override {
    owners.clear();
    spin(150);
  }

  // What another client reads from the clipboard as `target`.
  uitest::ClientResult otherReads(const std::string& target) {
    return runClient({"xclip", "-selection", "clipboard", "-target", target, "-out"});
  }

  static std::vector<std::string> types(Pasteboard& p) { return p.types().value_or(std::vector<std::string>{}); }
  static bool has(const std::vector<std::string>& list, std::string_view type) {
    return std::find(list.begin(), list.end(), type) != list.end();
  }

  std::unique_ptr<Pasteboard> pasteboard;
  int64_t reported = -1;  // the change count at the last report
  std::vector<std::unique_ptr<BackgroundClient>> owners;
};

// A copy in another application moves the change count on and shows as the core's types.
// Text comes as UTF-8: well-formed UTF-8 as it came, Latin-1 (STRING) converted, ill-formed
// sequences replaced and a leading byte order mark dropped.
TEST_F(QtClipboardTest, ACopyByAnotherClientIsSeenWithTheCoresTypes) {
  struct Case {
    std::string target, data;
    std::string_view identifier;
    std::string read = {};  // what the pasteboard gives, when not the data
  };
  const Case cases[] = {
      {"UTF8_STRING", "h\xC3\xA9llo w\xC3\xB6rld \xE2\x9C\x93", pasteboard_type::kString},
      {"text/plain;charset=utf-8", "caf\xC3\xA9", pasteboard_type::kString},
      {"STRING", "caf\xE9", pasteboard_type::kString, "caf\xC3\xA9"},
      {"UTF8_STRING", "a\xFF" "b", pasteboard_type::kString, "a\xEF\xBF\xBD" "b"},
      {"UTF8_STRING", "\xEF\xBB\xBFhi", pasteboard_type::kString, "hi"},
      {"image/png", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16), pasteboard_type::kPNG},
      {"image/tiff", std::string("II*\0\x08\0\0\0", 8), pasteboard_type::kTIFF},
      {"text/html", "<b>bold</b>", "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    otherCopies(c.target, c.data);
    const auto offered = types(*pasteboard);
    EXPECT_TRUE(has(offered, c.identifier));
    auto items = pasteboard->items();
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    const std::string& read = c.read.empty() ? c.data : c.read;
    Bytes data = items->front()->dataForType(c.identifier);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, read);
    EXPECT_EQ(pasteboard->stringForType(c.identifier), read);
    EXPECT_EQ(pasteboard->availableType({pasteboard_type::kTIFF, c.identifier}),
              c.identifier == pasteboard_type::kTIFF ? std::string(pasteboard_type::kTIFF) : std::string(c.identifier));
  }
}

// Content a password manager marks, whatever the mark's value, shows its types and none of its
// data: nothing of it is read, so no other history takes the program's read for an
// application's, and a paste types rather than replace what it could not give back.
TEST_F(QtClipboardTest, MarkedContentIsListedButNotRead) {
  for (const char* value : {"secret", "1"}) {
    SCOPED_TRACE(value);
    otherCopies("x-kde-passwordManagerHint", value);
    EXPECT_TRUE(has(types(*pasteboard), pasteboard_type::kConcealed));
    EXPECT_EQ(clipBytes(pasteboard->items().value_or(std::vector<PasteboardItemRef>{})), 0u);
    EXPECT_FALSE(pasteboard->holdsContent());
  }
}

// Each URL of a uri-list is an item; fileURLs() gives the local ones with decoded paths.
TEST_F(QtClipboardTest, FileURLsAreOneItemEachAndDecoded) {
  otherCopies("text/uri-list",
              "file:///tmp/a%20b%C3%A9.txt\r\n# a comment\r\nfile://localhost/srv/data/\r\nhttps://example.org/x\r\n"
              "file://elsewhere/c\r\n");
  auto items = pasteboard->items();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 4u);
  EXPECT_EQ(*items->at(0)->dataForType(pasteboard_type::kFileURL), "file:///tmp/a%20b%C3%A9.txt");
  auto urls = pasteboard->fileURLs();
  ASSERT_TRUE(urls);
  ASSERT_EQ(urls->size(), 2u);
  EXPECT_EQ(urls->at(0).path, "/tmp/a b\xC3\xA9.txt");
  EXPECT_EQ(urls->at(0).lastPathComponent, "a b\xC3\xA9.txt");
  EXPECT_EQ(urls->at(1).path, "/srv/data/");
  EXPECT_EQ(urls->at(1).lastPathComponent, "data");

  // A list with no URL at all is no file.
  otherCopies("text/uri-list", "# nothing\r\n\r\n");
  EXPECT_FALSE(pasteboard->fileURLs());
  EXPECT_FALSE(has(types(*pasteboard), pasteboard_type::kFileURL));
}

// What the program writes is what other clients read, under the MIME types they ask for, and
// the write moves the change count on once: nothing later (not another client's read) moves it.
TEST_F(QtClipboardTest, OurWritesAreReadBackByAnotherClient) {
  const std::string text = "gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93";
  const int64_t before = pasteboard->changeCount();
  const int64_t cleared = pasteboard->clearContents();
  EXPECT_NE(cleared, before);
  ASSERT_TRUE(pasteboard->setString(text));
  const int64_t written = pasteboard->changeCount();
  EXPECT_EQ(otherReads("UTF8_STRING").out, text);
  EXPECT_EQ(otherReads("text/plain;charset=utf-8").out, text);
  const std::string targets = otherReads("TARGETS").out;
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  spin(300);
  EXPECT_EQ(pasteboard->changeCount(), written);
  EXPECT_EQ(pasteboard->stringForType(pasteboard_type::kString), text);

  const std::string png("\x89PNG\r\n\x1A\n-image-", 15);
  StoredPasteboardItem image({{std::string(pasteboard_type::kPNG), makeBytes(png)}});
  StoredPasteboardItem file({{std::string(pasteboard_type::kFileURL), makeBytes("/a/y z.png")}});
  StoredPasteboardItem secret({{std::string(pasteboard_type::kString), makeBytes("hunter2")},
                               {std::string(pasteboard_type::kConcealed), makeBytes("")}});
  pasteboard->clearContents();
  ASSERT_TRUE(pasteboard->writeObjects({std::make_shared<StoredPasteboardItem>(image),
                                        std::make_shared<StoredPasteboardItem>(file),
                                        std::make_shared<StoredPasteboardItem>(secret)}));
  EXPECT_EQ(otherReads("image/png").out, png);
  EXPECT_EQ(otherReads("text/uri-list").out, "file:///a/y%20z.png\r\n");
  EXPECT_EQ(otherReads("UTF8_STRING").out, "hunter2");
  EXPECT_EQ(otherReads("x-kde-passwordManagerHint").out, "secret");
  auto items = pasteboard->items();
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 3u);
  EXPECT_TRUE(has(types(*pasteboard), pasteboard_type::kConcealed));
}

// Once another client owns the clipboard, items read before give no data, and the types are
// the new owner's.
TEST_F(QtClipboardTest, AnotherOwnerEndsWhatWasThereBefore) {
  pasteboard->setString("mine");
  auto mine = pasteboard->items();
  ASSERT_TRUE(mine && mine->size() == 1);
  otherCopies("UTF8_STRING", "theirs");
  EXPECT_FALSE(mine->front()->dataForType(pasteboard_type::kString));
  EXPECT_EQ(pasteboard->stringForType(pasteboard_type::kString), "theirs");

  auto theirs = pasteboard->items();
  otherCopies("image/png", "\x89PNG");
  EXPECT_FALSE(theirs->front()->dataForType(pasteboard_type::kString));
  EXPECT_FALSE(has(types(*pasteboard), pasteboard_type::kString));
}

TEST_F(QtClipboardTest, ClearingEmptiesTheClipboardForEveryone) {
  otherCopies("UTF8_STRING", "to be cleared");
  const int64_t count = pasteboard->clearContents();
  EXPECT_EQ(pasteboard->changeCount(), count);
  EXPECT_TRUE(types(*pasteboard).empty());
  EXPECT_TRUE(pasteboard->items().value_or(std::vector<PasteboardItemRef>{}).empty());
  EXPECT_NE(otherReads("UTF8_STRING").exitCode, 0);
}

// PRIMARY (the selection of the mouse) is not the pasteboard.
TEST_F(QtClipboardTest, ThePrimarySelectionIsLeftAlone) {
  otherCopies("UTF8_STRING", "clipboard text");
  const int64_t count = pasteboard->changeCount();
  otherCopies("UTF8_STRING", "selected text", "primary");
  spin(300);
  EXPECT_EQ(pasteboard->changeCount(), count);
  EXPECT_EQ(pasteboard->stringForType(pasteboard_type::kString), "clipboard text");
}

// Tens of MiB travel in increments both ways, intact.
TEST_F(QtClipboardTest, AThirtyMebibyteImageRoundTrips) {
  std::string image(30u << 20, '\0');
  std::mt19937_64 random(7);
  for (size_t i = 0; i + 8 <= image.size(); i += 8) {
    const uint64_t v = random();
    std::memcpy(&image[i], &v, 8);
  }
  image.replace(0, 8, "\x89PNG\r\n\x1A\n");
  otherCopies("image/png", image);
  auto items = pasteboard->items();
  ASSERT_TRUE(items && items->size() == 1);
  Bytes data = items->front()->dataForType(pasteboard_type::kPNG);
  ASSERT_TRUE(data);
  ASSERT_EQ(data->size(), image.size());
  EXPECT_TRUE(*data == image);

  // Copies made while the content was current keep the bytes; writing them back serves them.
  StoredPasteboardItem copy({{std::string(pasteboard_type::kPNG), data}});
  pasteboard->clearContents();
  ASSERT_TRUE(pasteboard->writeObjects({std::make_shared<StoredPasteboardItem>(copy)}));
  const uitest::ClientResult read = otherReads("image/png");
  ASSERT_EQ(read.exitCode, 0);
  ASSERT_EQ(read.out.size(), image.size());
  EXPECT_TRUE(read.out == image);
}

}  // namespace
}  // namespace mv::desktop
