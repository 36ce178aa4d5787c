// The selection reader against owners that answer, refuse, vanish mid-transfer or never
// answer. Each outcome is told apart by what the server reports, not by how long it took: an
// owner that is gone ends the transfer as kOwnerGone, which the stall timeout never gives.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <memory>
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

class SelectionReaderTest : public testing::TestWithParam<ReaderCase> {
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

  void startOwner(const char* flag) {
    std::vector<std::string> command{X11_CLIP_OWNER_PATH};
    if (*flag) command.emplace_back(flag);
    command.emplace_back(kText);
    owner_ = std::make_unique<BackgroundClient>(command);
    ASSERT_TRUE(owner_->started());
    ASSERT_TRUE(waitUntil([&] { return XGetSelectionOwner(display_, clipboard_) != None; }));
  }

  Display* display_ = nullptr;
  Atom clipboard_ = None;
  std::unique_ptr<BackgroundClient> owner_;
};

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

}  // namespace
}  // namespace mv::linux_platform
