// The selection reader against owners that answer, refuse, vanish mid-transfer or never
// answer. Each outcome is told apart by what the server reports, not by how long it took: an
// owner that is gone ends the transfer as kOwnerGone, which the stall timeout never gives.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/x11_selection_reader.h"
#include "ui_xvfb.h"

namespace mv::linux_platform {
namespace {

using Outcome = SelectionReader::Outcome;
using uitest::BackgroundClient;
using uitest::waitUntil;

constexpr const char* kText = "gone before it is read";

struct ReaderCase {
  const char* name;
  const char* ownerFlag;  // null: nobody owns CLIPBOARD; "": an owner that answers
  const char* target;     // null: the target list
  Outcome outcome;
  const char* data;  // what a successful read gives
  const char* type;
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

// A CLIPBOARD that nobody owns until a test starts its owner.
class OwnerFixture : public testing::Test {
 protected:
  void SetUp() override {
    display_ = XOpenDisplay(nullptr);
    ASSERT_TRUE(display_);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    // No earlier test's owner is left.
    XSetSelectionOwner(display_, clipboard_, None, CurrentTime);
    XSync(display_, False);
  }
  void TearDown() override {
    owner_.reset();
    if (display_) XCloseDisplay(display_);
  }

  void startOwner(const char* flag, std::vector<std::string> more = {}) {
    std::vector<std::string> command{X11_CLIP_OWNER_PATH};
    if (*flag) command.emplace_back(flag);
    command.insert(command.end(), more.begin(), more.end());
    command.emplace_back(kText);
    owner_ = std::make_unique<BackgroundClient>(command);
    ASSERT_TRUE(owner_->started());
    ASSERT_TRUE(waitUntil([&] { return XGetSelectionOwner(display_, clipboard_) != None; }));
  }

  Display* display_ = nullptr;
  Atom clipboard_ = None;
  std::unique_ptr<BackgroundClient> owner_;
};

class SelectionReaderTest : public OwnerFixture, public testing::WithParamInterface<ReaderCase> {};

TEST_P(SelectionReaderTest, TellsWhatBecameOfTheTransfer) {
  const ReaderCase& c = GetParam();
  if (c.ownerFlag) startOwner(c.ownerFlag);
  // Short enough for the silent owner; long beside a server round trip.
  auto reader = SelectionReader::open(nullptr, "CLIPBOARD", std::chrono::milliseconds(300));
  ASSERT_TRUE(reader);
  if (!c.target) {
    std::vector<std::string> targets;
    ASSERT_EQ(reader->targets(targets), c.outcome);
    if (c.outcome == Outcome::kOk) {
      const std::vector<std::string> expected{"TARGETS", "UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT"};
      EXPECT_EQ(targets, expected);
    }
    return;
  }
  const SelectionReader::Result result = reader->read(c.target);
  EXPECT_EQ(result.status, c.outcome);
  if (c.outcome == Outcome::kOk) {
    EXPECT_EQ(result.data, c.data);
    EXPECT_EQ(result.type, c.type);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Owners, SelectionReaderTest,
    testing::Values(ReaderCase{"Targets", "", nullptr, Outcome::kOk, "", ""},
                    // An atom that names nothing is left out of the list; the rest stands.
                    ReaderCase{"TargetsWithANamelessAtom", "--bogus-target", nullptr, Outcome::kOk, "", ""},
                    ReaderCase{"Utf8Text", "", "UTF8_STRING", Outcome::kOk, kText, "UTF8_STRING"},
                    ReaderCase{"TextAnsweredAsString", "", "TEXT", Outcome::kOk, kText, "STRING"},
                    ReaderCase{"UnofferedTarget", "", "image/png", Outcome::kRefused, "", ""},
                    ReaderCase{"TargetNobodyNamed", "", "x-never-interned-by-anyone", Outcome::kRefused, "", ""},
                    ReaderCase{"NoOwner", nullptr, "UTF8_STRING", Outcome::kNoOwner, "", ""},
                    ReaderCase{"VanishesAtTheTargetList", "--vanish-at-targets", nullptr, Outcome::kOwnerGone, "", ""},
                    ReaderCase{"VanishesAtTheData", "--vanish-at-data", "UTF8_STRING", Outcome::kOwnerGone, "", ""},
                    ReaderCase{"NeverAnswers", "--hang-at-data", "UTF8_STRING", Outcome::kTimedOut, "", ""}),
    [](const testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

// Owners that would keep a reader forever, or fill its memory: each read ends within the clip's
// deadline (2 s, generous margin below) and size (64 MiB), whatever the owner does, and the
// reader reads the next owner's copy as if nothing had happened.
struct BudgetCase {
  const char* name;
  std::vector<std::string> owner;
  bool targetList;  // the read is the target list's, not the text's
  Outcome outcome;
  size_t size = 0;  // the text's size when read whole
  // Also right: a gigabyte sent at full speed meets the deadline before the size on a loaded
  // machine. Either way the read ends within its budget with nothing kept.
  std::optional<Outcome> orElse = std::nullopt;
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class BudgetTest : public OwnerFixture, public testing::WithParamInterface<BudgetCase> {};
using SelectionBudgetTest = OwnerFixture;

TEST_P(BudgetTest, EndsWithinTheClipsDeadlineAndSize) {
  const BudgetCase& c = GetParam();
  startOwner(c.owner.front().c_str(), {c.owner.begin() + 1, c.owner.end()});
  auto reader = SelectionReader::open(nullptr, "CLIPBOARD");
  ASSERT_TRUE(reader);
  const auto start = std::chrono::steady_clock::now();
  Outcome outcome = Outcome::kFailed;
  size_t size = 0;
  if (c.targetList) {
    std::vector<std::string> targets;
    outcome = reader->targets(targets);
  } else {
    const SelectionReader::Result result = reader->read("UTF8_STRING");
    outcome = result.status;
    size = result.data.size();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  if (!(c.orElse && outcome == *c.orElse)) {
    EXPECT_EQ(outcome, c.outcome);
  }
  EXPECT_EQ(size, c.size);
  EXPECT_LT(took, std::chrono::seconds(4)) << "the read outlived the clip's deadline";

  owner_.reset();
  startOwner("");
  const SelectionReader::Result next = reader->read("UTF8_STRING");
  EXPECT_EQ(next.status, Outcome::kOk);
  EXPECT_EQ(next.data, kText);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, BudgetTest,
    testing::Values(BudgetCase{"SlowIncrementalText", {"--slow-incr"}, false, Outcome::kTimedOut},
                    BudgetCase{"NoAnswerAtAll", {"--never-answer"}, true, Outcome::kTimedOut},
                    BudgetCase{"AGigabyteAnnounced", {"--huge", "1000000000"}, false, Outcome::kTooLarge},
                    BudgetCase{"AGigabyteUnannounced", {"--huge", "1000000000", "--understate"}, false,
                               Outcome::kTooLarge, 0, Outcome::kTimedOut},
                    BudgetCase{"ThreeMebibytesIncrementally", {"--huge", "3145728"}, false, Outcome::kOk, 3145728}),
    [](const testing::TestParamInfo<BudgetCase>& info) { return info.param.name; });

// A read waiting on an owner that never answers ends as soon as the cancel descriptor is
// readable: the program's end, or a newer copy, need not wait for the deadline.
TEST_F(SelectionBudgetTest, ACancelEndsTheWaitAtOnce) {
  startOwner("--never-answer");
  const int cancel = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(cancel, 0);
  auto reader = SelectionReader::open(nullptr, "CLIPBOARD", SelectionReader::kDefaultStallTimeout, cancel);
  ASSERT_TRUE(reader);
  const uint64_t one = 1;
  ASSERT_EQ(write(cancel, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> targets;
  EXPECT_EQ(reader->targets(targets), Outcome::kCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  reader.reset();
  close(cancel);
}

}  // namespace
}  // namespace mv::linux_platform
