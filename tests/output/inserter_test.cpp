// When a paste gives the user's content back on a platform that reports the application's reads
// of the text, and which applications get the text typed. The simulated platform stands in for
// everything; a pasteboard over its own reports reads when the test says an application read.
#include <gtest/gtest.h>

#include <sstream>

#include "clipboard/clipboard_history.h"
#include "output/inserter.h"
#include "platform/sim/sim_platform.h"
#include "support/forwarding_platform.h"
#include "support/sim_pasteboard_fixture.h"

namespace mv {
namespace {

int64_t at(double seconds) { return static_cast<int64_t>(seconds * 1e9); }

// The simulated pasteboard, seen by the inserter as one that reports reads and counts the
// writes it was asked to keep from histories.
class ReportingPasteboard final : public Pasteboard {
 public:
  explicit ReportingPasteboard(Pasteboard& inner) : inner_(inner) {}
  int64_t changeCount() override { return inner_.changeCount(); }
  std::optional<std::vector<std::string>> types() override { return inner_.types(); }
  std::optional<std::vector<PasteboardItemRef>> items() override { return inner_.items(); }
  int64_t clearContents() override {
    keptFromHistories = false;
    return inner_.clearContents();
  }
  bool setString(std::string_view text) override {
    privateWrites += keptFromHistories;
    return inner_.setString(text);
  }
  bool writeObjects(const std::vector<PasteboardItemRef>& items) override {
    privateWrites += keptFromHistories;
    return inner_.writeObjects(items);
  }
  std::optional<std::vector<FileURL>> fileURLs() override { return inner_.fileURLs(); }
  std::optional<std::string> stringForType(std::string_view type) override { return inner_.stringForType(type); }
  std::optional<std::string> availableType(const std::vector<std::string_view>& types) override {
    return inner_.availableType(types);
  }
  void keepFromHistories() override { keptFromHistories = true; }
  bool reportsReads() const override { return true; }
  bool sharedWithApplications() const override { return shared; }
  bool holdsContent() const override { return held; }

  // An application fetched the text now.
  void read() {
    if (onTextRead) onTextRead(changeCount());
  }

  bool keptFromHistories = false;
  bool shared = true;  // false: a desktop that shares no clipboard with the program
  bool held = true;    // false: another application's clip still on its way, or too large
  int privateWrites = 0;  // writes made while kept from histories

 private:
  Pasteboard& inner_;
};

// Counts key strokes and may stand for an application that pastes from no key of its own.
class FocusPoster final : public EventPoster {
 public:
  explicit FocusPoster(EventPoster& inner) : inner_(inner) {}
  std::optional<EventSource> createSource(SourceState state) override { return inner_.createSource(state); }
  std::optional<Event> createMouseEvent(const EventSource* source, EventKind kind, Point location,
                                        Button button) override {
    return inner_.createMouseEvent(source, kind, location, button);
  }
  std::optional<Event> createKeyboardEvent(const EventSource* source, std::optional<Key> key, bool keyDown) override {
    return inner_.createKeyboardEvent(source, key, keyDown);
  }
  std::optional<Event> createEvent() override { return inner_.createEvent(); }
  void post(PostPoint where, const Event& event) override {
    if (event.kind == EventKind::kKeyDown) {
      (event.text.empty() ? pasteKeys : typedRuns) += 1;
    }
    inner_.post(where, event);
  }
  bool prefersTypedText() override { return typedApplication; }

  bool typedApplication = false;
  int pasteKeys = 0;
  int typedRuns = 0;

 private:
  EventPoster& inner_;
};

class ReportingPlatform final : public testing_support::ForwardingPlatform {
 public:
  explicit ReportingPlatform(std::ostream& out)
      : ForwardingPlatform(sim), sim(out), board(sim.pasteboard()), poster(sim.eventPoster()) {}
  EventPoster& eventPoster() override { return poster; }
  Pasteboard& pasteboard() override { return board; }

  sim::SimPlatform sim;
  ReportingPasteboard board;
  FocusPoster poster;
};

struct Fixture {
  Fixture() {
    platform.sim.generalPasteboard.replace(sim::itemsFrom(R"(string="the user's clip")"));
    history->start();
    history->poll();  // the user's copy is recorded before the paste
  }
  std::optional<std::string> text() { return platform.board.stringForType(pasteboard_type::kString); }
  void runTo(double seconds) { platform.sim.advanceTo(at(seconds)); }

  std::ostringstream trace;
  ReportingPlatform platform{trace};
  std::shared_ptr<ClipboardHistory> history = ClipboardHistory::create(platform);
  std::unique_ptr<Inserter> inserter = std::make_unique<Inserter>(platform, *history);
};

struct ReadCase {
  const char* name;
  std::vector<double> reads;  // when the application fetched the text, seconds after the paste
  double back;                // when the user's clip is back
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class RestoreAfterReadTest : public testing::TestWithParam<ReadCase> {};

// The text stays until the application has fetched it, however late, and the user's clip
// comes back a grace after the last fetch; with no fetch at all, at the limit.
TEST_P(RestoreAfterReadTest, TheTextStaysUntilReadAndTheClipComesBackAfter) {
  const ReadCase& c = GetParam();
  Fixture f;
  f.inserter->insert("Dictated words ");
  EXPECT_EQ(f.platform.poster.pasteKeys, 1);
  for (double read : c.reads) {
    f.runTo(read);
    EXPECT_EQ(f.text(), "Dictated words ") << "gone before the read at " << read << " s";
    f.platform.board.read();
  }
  f.runTo(c.back - 0.01);
  EXPECT_EQ(f.text(), "Dictated words ") << "back before " << c.back << " s";
  f.runTo(c.back + 0.01);
  EXPECT_EQ(f.text(), "the user's clip");
  // Both writes asked histories to keep out, and the program's own history took neither for a
  // copy: the clip is still the one recorded before, not one recorded again at its return.
  EXPECT_EQ(f.platform.board.privateWrites, 2);
  f.runTo(c.back + 2);
  ASSERT_EQ(f.history->entries.size(), 1u);
  EXPECT_EQ(f.history->entries[0].preview, "the user's clip");
  EXPECT_EQ(f.history->entries[0].date, 0);
}

const ReadCase kReadCases[] = {
    {"ReadAtOnce", {0.02}, 0.02 + Inserter::kReadGrace},
    {"ReadAfterNineTenths", {0.9}, 0.9 + Inserter::kReadGrace},
    {"ReadAfterThreeSeconds", {3.0}, 3.0 + Inserter::kReadGrace},
    {"ASecondRequestWithinTheGrace", {1.5, 1.7}, 1.7 + Inserter::kReadGrace},
    {"NeverRead", {}, Inserter::kRestoreLimit},
    {"ReadJustBeforeTheLimit", {4.9}, 4.9 + Inserter::kReadGrace},
    {"ReadOnAndOn", {0.2, 0.4, 0.6, 0.8, 1.0, 1.2, 1.4, 1.6, 1.8, 2.0, 2.2, 2.4, 2.6, 2.8, 3.0, 3.2, 3.4, 3.6, 3.8,
                     4.0, 4.2, 4.4, 4.6, 4.8, 5.0, 5.2},
     Inserter::kRestoreLimit + Inserter::kReadGrace},
};

INSTANTIATE_TEST_SUITE_P(Reads, RestoreAfterReadTest, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST(RestoreAfterReadTest, ANewerCopyByAnotherApplicationStays) {
  Fixture f;
  f.inserter->insert("Dictated words ");
  f.runTo(1.0);
  f.platform.sim.generalPasteboard.replace(sim::itemsFrom(R"(string="copied meanwhile")"));
  f.platform.board.read();  // a read of the newer content is no read of the text
  f.runTo(Inserter::kRestoreLimit + 1);
  EXPECT_EQ(f.text(), "copied meanwhile");
}

// A second dictation while the first waits: a late read of the first text does not bring the
// clip back under the second, and what comes back is the user's clip, not the first text.
TEST(RestoreAfterReadTest, OverlappingPastesGiveBackTheUsersClipAfterTheLastRead) {
  Fixture f;
  f.inserter->insert("First ");
  const int64_t first = f.platform.board.changeCount();
  f.runTo(0.5);
  f.inserter->insert("Second ");
  f.platform.board.onTextRead(first);
  f.runTo(0.5 + Inserter::kReadGrace + 0.1);
  EXPECT_EQ(f.text(), "Second ");
  f.runTo(2.0);
  f.platform.board.read();
  f.runTo(2.0 + Inserter::kReadGrace + 0.01);
  EXPECT_EQ(f.text(), "the user's clip");
}

// The program ending while the text waits puts the user's clip back on its way out.
TEST(RestoreAfterReadTest, AnInserterGoingGivesTheClipBack) {
  Fixture f;
  f.inserter->insert("Dictated words ");
  f.runTo(1.0);
  f.inserter.reset();
  EXPECT_EQ(f.text(), "the user's clip");
  EXPECT_FALSE(f.platform.board.onTextRead);
}

// Text is typed, whatever the setting, and the pasteboard is not touched, for an application
// with no paste key of its own, on a desktop whose clipboard the program cannot reach, and
// while the user's clip is not held whole (a paste could not give it back).
struct TypedCase {
  const char* name;
  bool typedApplication;
  bool sharedPasteboard;
  bool clipHeld = true;
};
void PrintTo(const TypedCase& c, std::ostream* os) { *os << c.name; }
constexpr TypedCase kTypedCases[] = {{"ApplicationWithoutPasteKey", true, true},
                                     {"PasteboardNotShared", false, false},
                                     {"UsersClipNotHeldWhole", false, true, false}};

class TypedTextTest : public testing::TestWithParam<TypedCase> {};

TEST_P(TypedTextTest, TheTextIsTypedAndTheClipStays) {
  Fixture f;
  f.platform.poster.typedApplication = GetParam().typedApplication;
  f.platform.board.shared = GetParam().sharedPasteboard;
  f.platform.board.held = GetParam().clipHeld;
  const int64_t before = f.platform.board.changeCount();
  f.inserter->insert("Dictated words ");
  EXPECT_EQ(f.platform.poster.pasteKeys, 0);
  EXPECT_EQ(f.platform.poster.typedRuns, 1);
  f.runTo(Inserter::kRestoreLimit + 1);
  EXPECT_EQ(f.platform.board.changeCount(), before);
  EXPECT_EQ(f.text(), "the user's clip");
}

INSTANTIATE_TEST_SUITE_P(Typed, TypedTextTest, testing::ValuesIn(kTypedCases),
                         [](const testing::TestParamInfo<TypedCase>& info) { return std::string(info.param.name); });

// Where the pasteboard is not shared with the applications, what is on it is nobody's copy.
TEST(RestoreAfterReadTest, APasteboardNotSharedKeepsNoHistory) {
  Fixture f;
  ASSERT_EQ(f.history->entries.size(), 1u);
  f.platform.board.shared = false;
  f.platform.sim.generalPasteboard.replace(sim::itemsFrom(R"(string="another copy")"));
  f.history->poll();
  ASSERT_EQ(f.history->entries.size(), 1u);
  EXPECT_EQ(f.history->entries.front().preview, "the user's clip");
}

}  // namespace
}  // namespace mv
