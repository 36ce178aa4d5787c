#include "clipboard/clipboard_history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "platform/sim/sim_platform.h"
#include "support/forwarding_platform.h"
#include "support/sim_pasteboard_fixture.h"
#include "text/unicode.h"

namespace mv {
namespace {

// The simulated pasteboard as a backend that reports its changes: each change, whoever makes
// it, is reported from the queue a moment later, as the display server's notice arrives.
class ReportingPasteboard final : public Pasteboard {
 public:
  ReportingPasteboard(sim::SimPasteboard& inner, MainQueue& queue) : inner_(inner), queue_(queue) {}

  // Another application's copy.
  void copy(std::string_view items) { copy(sim::itemsFrom(items)); }
  void copy(std::vector<StoredPasteboardItem> items) {
    inner_.replace(std::move(items));
    report();
  }

  bool reportsChanges() const override { return true; }
  int64_t changeCount() override { return inner_.changeCount(); }
  std::optional<std::vector<std::string>> types() override { return inner_.types(); }
  std::optional<std::vector<PasteboardItemRef>> items() override { return inner_.items(); }
  int64_t clearContents() override {
    report();
    return inner_.clearContents();
  }
  bool setString(std::string_view text) override {
    report();
    return inner_.setString(text);
  }
  bool writeObjects(const std::vector<PasteboardItemRef>& items) override {
    report();
    return inner_.writeObjects(items);
  }
  std::optional<std::vector<FileURL>> fileURLs() override { return inner_.fileURLs(); }
  std::optional<std::string> stringForType(std::string_view type) override { return inner_.stringForType(type); }
  std::optional<std::string> availableType(const std::vector<std::string_view>& types) override {
    return inner_.availableType(types);
  }

 private:
  void report() {
    queue_.post([this] {
      if (onChange) onChange();
    });
  }
  sim::SimPasteboard& inner_;
  MainQueue& queue_;
};

// The simulated queue, noting every timer scheduled on it.
class TimerLog final : public MainQueue {
 public:
  explicit TimerLog(MainQueue& inner) : inner_(inner) {}
  struct Scheduled {
    double interval;
    bool repeats;
    TimerRef timer;
  };
  std::vector<Scheduled> timers;

  // The timers that may still fire.
  size_t live() const {
    return static_cast<size_t>(
        std::count_if(timers.begin(), timers.end(), [](const Scheduled& s) { return s.timer->isValid(); }));
  }

  void post(std::function<void()> work) override { inner_.post(std::move(work)); }
  void postAfter(double delay, std::function<void()> work) override { inner_.postAfter(delay, std::move(work)); }
  void postAfter(double delay, WorkItemRef item) override { inner_.postAfter(delay, std::move(item)); }
  TimerRef scheduleTimer(double interval, bool repeats, std::function<void(Timer&)> body) override {
    TimerRef timer = inner_.scheduleTimer(interval, repeats, std::move(body));
    timers.push_back({interval, repeats, timer});
    return timer;
  }

 private:
  MainQueue& inner_;
};

class ReportingPlatform final : public testing_support::ForwardingPlatform {
 public:
  ReportingPlatform() : ForwardingPlatform(sim) {}
  MainQueue& mainQueue() override { return queue; }
  Pasteboard& pasteboard() override { return board; }

  std::ostringstream out;
  sim::SimPlatform sim{out};
  TimerLog queue{sim.queue};
  ReportingPasteboard board{sim.generalPasteboard, sim.queue};
};

class ReportedHistoryTest : public testing::Test {
 protected:
  ReportedHistoryTest() { history->start(); }

  void at(double seconds) { platform.sim.advanceTo(static_cast<int64_t>(std::llround(seconds * 1e9))); }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& e : history->entries) out.push_back(e.key.str());
    return out;
  }

  ReportingPlatform platform;
  std::shared_ptr<ClipboardHistory> history = ClipboardHistory::create(platform);
};

// A copy is recorded when it is reported, at the time of the report, and nothing ever polls:
// the only timer is the one-shot one for the oldest entry's expiry, and an empty history has
// nothing scheduled at all.
TEST_F(ReportedHistoryTest, CopiesAreRecordedAsReportedAndNothingPolls) {
  at(1);
  platform.board.copy(R"(string="A")");
  at(1);
  EXPECT_EQ(keys(), std::vector<std::string>{"t:A"});
  EXPECT_EQ(history->entries[0].date, 1);
  at(2.25);
  platform.board.copy(R"(string="B")");
  at(2.25);
  EXPECT_EQ(keys(), (std::vector<std::string>{"t:B", "t:A"}));
  EXPECT_EQ(history->entries[0].date, 2.25);

  for (const auto& t : platform.queue.timers) EXPECT_FALSE(t.repeats) << "a timer every " << t.interval << " s";
  EXPECT_EQ(platform.queue.live(), 1u);
  history->clear();
  EXPECT_EQ(platform.queue.live(), 0u);
}

// The history's own paste is reported like any change and recorded as a new copy.
TEST_F(ReportedHistoryTest, APasteFromTheHistoryIsRecordedAgain) {
  platform.board.copy(R"(string="A")");
  at(1);
  platform.board.copy(R"(string="B")");
  at(2);
  history->paste(history->entries[1]);
  at(3);
  EXPECT_EQ(keys(), (std::vector<std::string>{"t:A", "t:B"}));
  EXPECT_EQ(history->entries[0].date, 2);
}

// An entry goes when its timer fires, a millisecond after it is 30 minutes old (exactly 30
// minutes old it stays), and the timer is set again for the next oldest. A copy again of the
// oldest content makes it the newest: the timer follows.
TEST_F(ReportedHistoryTest, EachEntryExpiresAtItsOwnTime) {
  const double ttl = ClipboardHistory::ttl;
  const double step = ClipboardHistory::kExpiryDelay;
  at(10);
  platform.board.copy(R"(string="A")");
  at(100);
  platform.board.copy(R"(string="B")");
  at(500);
  platform.board.copy(R"(string="C")");
  at(600);
  platform.board.copy(R"(string="A")");  // A again: now the newest, B the oldest

  at(10 + ttl + step);
  EXPECT_EQ(keys(), (std::vector<std::string>{"t:A", "t:C", "t:B"}));
  at(100 + ttl);
  EXPECT_EQ(keys(), (std::vector<std::string>{"t:A", "t:C", "t:B"}));
  at(100 + ttl + step);
  EXPECT_EQ(keys(), (std::vector<std::string>{"t:A", "t:C"}));
  at(500 + ttl + step / 2);
  EXPECT_EQ(keys(), (std::vector<std::string>{"t:A", "t:C"}));
  at(500 + ttl + step);
  EXPECT_EQ(keys(), std::vector<std::string>{"t:A"});
  at(600 + ttl + step);
  EXPECT_TRUE(keys().empty());
  EXPECT_EQ(platform.queue.live(), 0u);
}

// A clip larger than a clip may be is left out, and the history keeps what it holds under its
// total by dropping its oldest entries. Images of one shared buffer: each entry counts its size.
TEST_F(ReportedHistoryTest, ClipsOverTheCapAreLeftOutAndTheOldestGoForTheTotal) {
  const size_t kMiB = size_t{1} << 20;
  const Bytes large = makeBytes(std::string(60 * kMiB, 'x'));
  auto image = [](Bytes data) {
    return std::vector<StoredPasteboardItem>{
        StoredPasteboardItem({{std::string(pasteboard_type::kPNG), std::move(data)}})};
  };
  platform.board.copy(R"(string="small")");
  at(1);
  for (int i = 0; i < 4; ++i) {
    platform.board.copy(image(large));
    at(2 + i);
  }
  // 4 × 60 MiB and the text: under 256 MiB.
  ASSERT_EQ(history->entries.size(), 5u);
  EXPECT_EQ(history->entries.back().key.str(), "t:small");

  platform.board.copy(image(makeBytes(std::string(clip_limits::kMaxClipBytes + 1, 'y'))));
  at(10);
  EXPECT_EQ(history->entries.size(), 5u) << "a clip over the cap was kept";
  EXPECT_EQ(history->entries.front().bytes, 60 * kMiB);

  platform.board.copy(image(large));
  at(11);
  // A fifth image passes the total: the two oldest entries (the text, the first image) go.
  ASSERT_EQ(history->entries.size(), 4u);
  size_t total = 0;
  for (const auto& e : history->entries) total += e.bytes;
  EXPECT_LE(total, clip_limits::kMaxHistoryBytes);
  EXPECT_EQ(history->entries.front().date, 10);
  EXPECT_EQ(history->entries.back().date, 2);
}

// An entry whose data is gone (a copy that could not be read) pasted from the chooser leaves
// the user's clipboard as it is.
TEST_F(ReportedHistoryTest, AnEntryWithoutDataLeavesTheClipboardAlone) {
  platform.board.copy(R"(string="the user's clip")");
  at(1);
  const int64_t before = platform.board.changeCount();
  history->paste(ClipboardHistory::Entry{{std::make_shared<StoredPasteboardItem>()}, "Item",
                                         ClipKey(ClipKey::Kind::kOther, makeBytes("7")), 0, 0});
  at(2);
  EXPECT_EQ(platform.board.changeCount(), before);
  EXPECT_EQ(platform.board.stringForType(pasteboard_type::kString), "the user's clip");
}

// Which clips are the same entry: the same kind, and the same text once normalized to NFC.
// Each pair is also checked against that rule worked out the plain way, on the keys as strings.
struct PairCase {
  const char* name;
  ClipKey::Kind kindA;
  std::string a;
  ClipKey::Kind kindB;
  std::string b;
  bool same;
};

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

class SameClipTest : public testing::TestWithParam<PairCase> {};

TEST_P(SameClipTest, MergesExactlyCanonicallyEqualClipsOfOneKind) {
  const PairCase& c = GetParam();
  const ClipKey a(c.kindA, makeBytes(c.a));
  const ClipKey b(c.kindB, makeBytes(c.b));
  EXPECT_EQ(a.sameClip(b), c.same);
  EXPECT_EQ(b.sameClip(a), c.same);
  EXPECT_EQ(text::canonicallyEqual(a.str(), b.str()), c.same);
}

using K = ClipKey::Kind;
INSTANTIATE_TEST_SUITE_P(
    Pairs, SameClipTest,
    testing::Values(
        PairCase{"SameText", K::kText, "hello", K::kText, "hello", true},
        PairCase{"SameLengthOtherText", K::kText, "ab", K::kText, "ba", false},
        PairCase{"TrailingSpace", K::kText, "a", K::kText, "a ", false},
        PairCase{"Case", K::kText, "A", K::kText, "a", false},
        PairCase{"ComposedAndDecomposed", K::kText, "caf\xC3\xA9", K::kText, "cafe\xCC\x81", true},
        PairCase{"MarksInEitherOrder", K::kText, "e\xCC\x81\xCC\xA3", K::kText, "e\xCC\xA3\xCC\x81", true},
        PairCase{"HangulSyllableAndJamo", K::kText, "\xEA\xB0\x80", K::kText, "\xE1\x84\x80\xE1\x85\xA1", true},
        PairCase{"AngstromSignAndRingA", K::kText, "\xE2\x84\xAB", K::kText, "\xC3\x85", true},
        PairCase{"LigatureIsOnlyCompatible", K::kText, "\xEF\xAC\x81", K::kText, "fi", false},
        PairCase{"IllFormedBytesReadAsReplacement", K::kText, "x\xFF", K::kText, "x\xFE", true},
        PairCase{"IllFormedAndTheReplacementCharacter", K::kText, "x\xFF", K::kText, "x\xEF\xBF\xBD", true},
        PairCase{"EncodedSurrogateAndAnotherText", K::kText, "\xED\xA0\x80", K::kText, "\xED\xA0\x81x", false},
        PairCase{"TextAndFilesWithOnePayload", K::kText, "/a/x.txt", K::kFiles, "/a/x.txt", false},
        PairCase{"SameFiles", K::kFiles, "/a/x.txt|/a/y", K::kFiles, "/a/x.txt|/a/y", true},
        PairCase{"FilePathsNormalized", K::kFiles, "/caf\xC3\xA9", K::kFiles, "/cafe\xCC\x81", true},
        PairCase{"ImagesOfOneChangeCount", K::kImage, "3", K::kImage, "3", true},
        PairCase{"ImagesOfTwoChangeCounts", K::kImage, "3", K::kImage, "4", false},
        PairCase{"ImageAndOtherOfOneChangeCount", K::kImage, "3", K::kOther, "3", false}),
    [](const testing::TestParamInfo<PairCase>& info) { return info.param.name; });

}  // namespace
}  // namespace mv
