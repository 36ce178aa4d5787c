/*
 * Checks that copyItems makes new items that keep every readable type in its order, share the
 * source's bytes instead of duplicating them, and stay readable after the pasteboard they came
 * from has changed.
 */
#include "clipboard/item_copy.h"

#include <gtest/gtest.h>

#include <map>

#include "support/sim_pasteboard_fixture.h"

namespace mv {
namespace {

// A platform item that lists a type it then cannot read, as a lazily providing owner may.
class PartlyReadableItem final : public PasteboardItem {
 public:
  std::vector<std::string> types() const override {
    return {"public.utf8-plain-text", "com.example.lazy", "public.png"};
  }
  Bytes dataForType(std::string_view type) const override {
    auto it = data.find(std::string(type));
    return it == data.end() ? nullptr : it->second;
  }
  // com.example.lazy is listed by types() but has no entry here, so reading it gives null and the
  // copy must leave it out.
  std::map<std::string, Bytes> data = {{"public.utf8-plain-text", makeBytes("text")}, {"public.png", makeBytes("png")}};
};

std::vector<std::string> typesOf(const PasteboardItemRef& item) { return item->types(); }

TEST(CopyItemsTest, EmptyGivesEmpty) { EXPECT_TRUE(copyItems({}).empty()); }

TEST(CopyItemsTest, KeepsReadableTypesInOrderAndSharesTheirBytes) {
  auto source = std::make_shared<PartlyReadableItem>();
  auto copies = copyItems({source});
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(typesOf(copies[0]), (std::vector<std::string>{"public.utf8-plain-text", "public.png"}));
  // This compares the pointers and not the text behind them: a copy holding equal bytes of its own
  // would fail.
  EXPECT_EQ(copies[0]->dataForType("public.utf8-plain-text"), source->data["public.utf8-plain-text"]);
  EXPECT_EQ(copies[0]->dataForType("public.png"), source->data["public.png"]);
}

TEST(CopyItemsTest, CopiesOutliveTheContentTheyCameFrom) {
  sim::TracedPasteboard t;
  t.pasteboard.replace(sim::itemsFrom(R"(string="one" "org.nspasteboard.ConcealedType"="" | file-url="/a/x.txt")"));
  std::vector<PasteboardItemRef> live = *t.pasteboard.items();
  auto copies = copyItems(live);
  t.pasteboard.clearByOther();
  // Once the source reads as null, what is read below can only come from the copies. The concealed
  // marker, whose data is empty but not null, must survive too.
  ASSERT_EQ(live[0]->dataForType(pasteboard_type::kString), nullptr) << "the source items went stale";

  EXPECT_EQ(sim::formatPasteboardItems(copies),
            R"(string="one" "org.nspasteboard.ConcealedType"="" | file-url="/a/x.txt")");
  auto again = copyItems(copies);
  EXPECT_EQ(sim::formatPasteboardItems(again), sim::formatPasteboardItems(copies));
  EXPECT_NE(again[0], copies[0]) << "a copy is a new item";
  EXPECT_EQ(again[0]->dataForType(pasteboard_type::kString), copies[0]->dataForType(pasteboard_type::kString));
}

}  // namespace
}  // namespace mv
