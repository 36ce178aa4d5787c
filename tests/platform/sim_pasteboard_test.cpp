/*
 * Checks the simulated pasteboard together with the text form its items are written in.
 * `itemsFrom` turns text into items, `refs` wraps them in the shared pointers the pasteboard
 * takes, and `formatPasteboardItems` turns them back into text. `TracedPasteboard` joins a
 * pasteboard to a trace, and `take` returns what was printed since the previous call, so each
 * expectation covers just the steps before it. Changes made by the program under test are traced,
 * while `replace` and `clearByOther` act as other applications and leave no line.
 */
#include "platform/sim/sim_pasteboard.h"

#include <gtest/gtest.h>

#include "support/sim_pasteboard_fixture.h"

namespace mv::sim {
namespace {

std::vector<PasteboardItemRef> refs(std::vector<StoredPasteboardItem> items) {
  std::vector<PasteboardItemRef> out;
  for (auto& item : items) out.push_back(std::make_shared<StoredPasteboardItem>(std::move(item)));
  return out;
}

// The round trip works because each text is already in the form the formatter prints: known types
// by short name, others as quoted identifiers, single spaces between entries. A `#` within quotes
// is data, not a comment.
TEST(PasteboardItemsTest, FormatReadsBackAsWritten) {
  for (const char* text : {
           R"(string="Hello")",
           R"(string="a \"quoted\" \\ line\nand\ttab" "org.nspasteboard.ConcealedType"="")",
           R"(file-url="/a/x.txt" | file-url="/a/y z.png")",
           R"(png="PNG data" tiff="TIFF data" | "com.example.custom"="x" string="#not a comment")",
           R"(string="" | string="€ 👍🏽")",
       }) {
    EXPECT_EQ(formatPasteboardItems(refs(itemsFrom(text))), text);
  }
}

TEST(PasteboardItemsTest, ParseKeepsTypesAndDataInOrder) {
  auto items = itemsFrom(R"("com.example.b"="2" string="1" | "public.png"="p")");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].types(), (std::vector<std::string>{"com.example.b", "public.utf8-plain-text"}));
  EXPECT_EQ(*items[0].dataForType("com.example.b"), "2");
  EXPECT_EQ(*items[0].dataForType(pasteboard_type::kString), "1");
  EXPECT_EQ(formatPasteboardItems(refs(std::move(items))), R"("com.example.b"="2" string="1" | png="p")")
      << "a known type given by its identifier prints by its name";
}

// No items and an item without types are different states, so each has its own marker.
TEST(PasteboardItemsTest, FormatShowsWhatCannotBeParsed) {
  EXPECT_EQ(formatPasteboardItems({}), "(none)");
  EXPECT_EQ(formatPasteboardItems({std::make_shared<StoredPasteboardItem>()}), "(empty)");
}

class MalformedItemsTest : public testing::TestWithParam<const char*> {};

TEST_P(MalformedItemsTest, Throws) { EXPECT_THROW(itemsFrom(GetParam()), ScenarioError); }

// A short name must be a known one, values must be quoted, and no space may stand around `=`. A
// type may occur once per item, even if spelled once as `string` and once by its identifier. Each
// side of a `|` needs an item.
INSTANTIATE_TEST_SUITE_P(Arguments, MalformedItemsTest,
                         testing::Values("", R"(string= "x")", "string=x", R"(pdf="x")", R"(string="x"="y")",
                                         R"(""="x")", R"("a.b"=x)", R"("a.b"="x"y)", R"("a.b" = "x")", R"("x")",
                                         R"(string="a" string="b")", R"(string="a" "public.utf8-plain-text"="b")",
                                         R"(| string="a")", R"(string="a" |)", R"(string="a" | | png="b")", "|"));

// The count goes up on a clear or a replacement, by whichever side. Here it runs 1 for the clear,
// still 1 after two writes, then 2, 3 and 4; `clearContents` returns the new value.
TEST(SimPasteboardTest, ChangeCountMovesOnAtEveryReplacementOnly) {
  TracedPasteboard t;
  SimPasteboard& pb = t.pasteboard;
  EXPECT_EQ(pb.changeCount(), 0);
  EXPECT_EQ(pb.clearContents(), 1);
  EXPECT_TRUE(pb.setString("a"));
  EXPECT_TRUE(pb.writeObjects(refs(itemsFrom(R"(png="p")"))));
  EXPECT_EQ(pb.changeCount(), 1) << "writing adds to the content it does not replace it";
  pb.replace(itemsFrom(R"(string="b")"));
  EXPECT_EQ(pb.changeCount(), 2);
  pb.clearByOther();
  EXPECT_EQ(pb.changeCount(), 3);
  EXPECT_EQ(pb.clearContents(), 4);
}

TEST(SimPasteboardTest, PrintsTheProgramsWritesAndNothingOfOtherApplications) {
  TracedPasteboard t;
  SimPasteboard& pb = t.pasteboard;
  pb.clearContents();
  pb.setString("He said \"hi\"\n");
  EXPECT_EQ(t.take(), "0.000 pasteboard clear\n0.000 pasteboard write string=\"He said \\\"hi\\\"\\n\"\n");

  // Built by hand to give one item two types: the text, and a marker type whose data is empty but
  // which is still printed.
  StoredPasteboardItem concealed;
  concealed.setData(makeBytes("secret"), pasteboard_type::kString);
  concealed.setData(makeBytes(""), pasteboard_type::kConcealed);
  pb.writeObjects(
      {std::make_shared<StoredPasteboardItem>(concealed), refs(itemsFrom(R"(file-url="/a/y z.png")")).front()});
  EXPECT_EQ(t.take(),
            "0.000 pasteboard write string=\"secret\" \"org.nspasteboard.ConcealedType\"=\"\" | "
            "file-url=\"/a/y z.png\"\n");

  pb.replace(itemsFrom(R"(string="theirs")"));
  pb.clearByOther();
  EXPECT_EQ(t.take(), "");
}

TEST(SimPasteboardTest, DumpsOneLinePerItem) {
  TracedPasteboard t;
  t.pasteboard.dumpPasteboard(t.trace);
  EXPECT_EQ(t.take(), "  (none)\n");
  t.pasteboard.replace(itemsFrom(R"(string="a" "com.example.x"="1" | file-url="/b")"));
  t.pasteboard.dumpPasteboard(t.trace);
  EXPECT_EQ(t.take(), "  string=\"a\" \"com.example.x\"=\"1\"\n  file-url=\"/b\"\n");
}

// On an empty pasteboard the lists are empty, while single lookups give `nullopt`.
TEST(SimPasteboardTest, ReadsTheCurrentContent) {
  TracedPasteboard t;
  SimPasteboard& pb = t.pasteboard;
  EXPECT_EQ(pb.types(), std::vector<std::string>{});
  EXPECT_EQ(pb.items(), std::vector<PasteboardItemRef>{});
  EXPECT_EQ(pb.stringForType(pasteboard_type::kString), std::nullopt);
  EXPECT_EQ(pb.availableType({pasteboard_type::kPNG}), std::nullopt);

  pb.replace(itemsFrom(R"(png="p" "com.example.x"="1" | string="first" png="q" | string="second")"));
  // Types of all items are merged in order of first appearance, so the second item's `png` adds
  // nothing.
  EXPECT_EQ(pb.types(), (std::vector<std::string>{"public.png", "com.example.x", "public.utf8-plain-text"}));
  EXPECT_EQ(pb.stringForType(pasteboard_type::kString), "first");
  EXPECT_EQ(pb.stringForType("com.example.x"), "1");
  EXPECT_EQ(pb.stringForType("com.example.none"), std::nullopt);
  // TIFF is wanted first but absent, so the string wins although PNG is offered before it.
  EXPECT_EQ(pb.availableType({pasteboard_type::kTIFF, pasteboard_type::kString, pasteboard_type::kPNG}),
            std::string(pasteboard_type::kString))
      << "the first wanted type on offer, not the first type offered";
  EXPECT_EQ(pb.items()->size(), 3u);

  pb.clearContents();
  EXPECT_EQ(pb.types(), std::vector<std::string>{});
  pb.setString("mine");
  pb.setString("more");
  // Each `setString` adds an item of its own instead of overwriting, and a read takes the first
  // item that has the type.
  EXPECT_EQ(pb.items()->size(), 2u);
  EXPECT_EQ(pb.stringForType(pasteboard_type::kString), "mine");
}

// An item belongs to the content it was read from. After a replacement it still lists its types,
// but its data is null, so callers must copy the bytes beforehand and check for null afterwards.
TEST(SimPasteboardTest, ItemsGiveNoDataOnceTheContentIsReplaced) {
  TracedPasteboard t;
  SimPasteboard& pb = t.pasteboard;
  pb.replace(itemsFrom(R"(string="old" png="p")"));
  // Copying the vector keeps the old items alive through their shared pointers once the pasteboard
  // has dropped them.
  std::vector<PasteboardItemRef> old = *pb.items();
  ASSERT_EQ(*old[0]->dataForType(pasteboard_type::kString), "old");

  pb.replace(itemsFrom(R"(string="new")"));
  EXPECT_EQ(old[0]->types(), (std::vector<std::string>{"public.utf8-plain-text", "public.png"}));
  EXPECT_EQ(old[0]->dataForType(pasteboard_type::kString), nullptr);
  EXPECT_EQ(*pb.items()->at(0)->dataForType(pasteboard_type::kString), "new");

  // Writing back items that were not copied in time writes nothing of them.
  pb.clearContents();
  // The old item's types have no data left, so it is written as an item without types, hence
  // `(empty)`.
  pb.writeObjects(old);
  EXPECT_EQ(t.take(), "0.000 pasteboard clear\n0.000 pasteboard write (empty)\n");
}

TEST(SimPasteboardTest, WrittenItemsShareTheirBytes) {
  TracedPasteboard t;
  auto source = std::make_shared<StoredPasteboardItem>();
  Bytes data = makeBytes(std::string(1 << 20, 'x'));
  source->setData(data, pasteboard_type::kTIFF);
  t.pasteboard.clearContents();
  t.pasteboard.writeObjects({source});
  // Compares the handles, not the text behind them, so a copy of the megabyte would fail.
  EXPECT_EQ(t.pasteboard.items()->at(0)->dataForType(pasteboard_type::kTIFF), data);
}

struct FileURLCase {
  const char* data;
  // `nullopt` means the data must be refused.
  std::optional<FileURL> url;
};

void PrintTo(const FileURLCase& c, std::ostream* os) { *os << Trace::quote(c.data); }

class FileURLTest : public testing::TestWithParam<FileURLCase> {};

TEST_P(FileURLTest, ReadsPathsAndLocalFileURLs) {
  auto url = parseFileURL(GetParam().data);
  // Must stop the test on a mismatch, because the lines below dereference both values.
  ASSERT_EQ(url.has_value(), GetParam().url.has_value());
  if (!url) return;
  EXPECT_EQ(url->path, GetParam().url->path);
  EXPECT_EQ(url->lastPathComponent, GetParam().url->lastPathComponent);
}

// A plain path is taken literally, so `%25` stays as it is; in a `file:` URL escapes are decoded,
// but broken ones such as `%zz` are kept. Trailing slashes stay in the path and are left out of
// the last component, except for the root, which is `/` in both. A query or fragment is dropped.
// The host may be empty or `localhost` in any case; another host is refused.
INSTANTIATE_TEST_SUITE_P(
    Data, FileURLTest,
    testing::Values(FileURLCase{"/a/x.txt", FileURL{"/a/x.txt", "x.txt"}},
                    FileURLCase{"/a/100%25 y", FileURL{"/a/100%25 y", "100%25 y"}},
                    FileURLCase{"file:///a/y%20z.png", FileURL{"/a/y z.png", "y z.png"}},
                    FileURLCase{"file://localhost/a/b", FileURL{"/a/b", "b"}},
                    FileURLCase{"FILE://LocalHost/a", FileURL{"/a", "a"}},
                    FileURLCase{"file:///Users/a/Folder/", FileURL{"/Users/a/Folder/", "Folder"}},
                    FileURLCase{"file:///a/b//", FileURL{"/a/b//", "b"}},
                    FileURLCase{"file:///", FileURL{"/", "/"}},
                    FileURLCase{"file:///a/%E2%82%ACuro", FileURL{"/a/\xE2\x82\xAC" "uro", "\xE2\x82\xAC" "uro"}},
                    FileURLCase{"file:///a/100%zz%2", FileURL{"/a/100%zz%2", "100%zz%2"}},
                    FileURLCase{"file:///a/b?x=1#f", FileURL{"/a/b", "b"}},
                    FileURLCase{"file://server/share/x", std::nullopt},
                    FileURLCase{"https://example.com/x", std::nullopt},
                    FileURLCase{"relative/path", std::nullopt},
                    FileURLCase{"file:", std::nullopt},
                    FileURLCase{"file://", std::nullopt},
                    FileURLCase{"", std::nullopt}));

// An item counts if its `file-url` data names a local file. Text that looks like a file name
// doesn't, nor does an `https` address. With no such item the result is `nullopt`, not an empty
// list.
TEST(SimPasteboardTest, FileURLsTakeOneFromEachFileItemInOrder) {
  TracedPasteboard t;
  SimPasteboard& pb = t.pasteboard;
  EXPECT_EQ(pb.fileURLs(), std::nullopt);
  pb.replace(itemsFrom(R"(string="x.txt" | file-url="https://example.com/" | string="no file")"));
  EXPECT_EQ(pb.fileURLs(), std::nullopt) << "no item holds a file";

  // The middle item is skipped without leaving a gap, so three items give two URLs, in item order.
  pb.replace(itemsFrom(R"(file-url="file:///a/y%20z.png" string="y z.png" | string="t" | file-url="/a/x.txt")"));
  auto urls = pb.fileURLs();
  ASSERT_TRUE(urls);
  ASSERT_EQ(urls->size(), 2u);
  EXPECT_EQ((*urls)[0].path, "/a/y z.png");
  EXPECT_EQ((*urls)[1].path, "/a/x.txt");
}

}  // namespace
}  // namespace mv::sim
