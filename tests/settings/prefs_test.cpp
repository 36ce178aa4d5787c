/*
 * Checks how Prefs reads and writes settings on top of a simulated defaults store and a simulated
 * locale. Each table case fills a fresh store, builds Prefs over it and compares the getters with
 * an expected record, made from the shared defaults plus the case's own changes. Two plain tests
 * cover what stored values alone can't show: the locale fallback tracking a change between reads,
 * and setters reaching the store itself.
 */
#include "settings/prefs.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/sim/sim_services.h"

namespace mv {
namespace {

using sim::DefaultsValue;

struct Stored {
  const char* key;
  DefaultsValue value;
};

struct Reads {
  bool enabled, clickToFocus, addSpace, onDevice, sounds, clipHistory;
  double holdDelay;
  std::string insertMode, localeID;
};

struct Case {
  const char* name;
  std::vector<Stored> stored;
  Reads expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in messages
// instead of the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The "en_US" is what a fresh SimLocale reports, not a fixed default of Prefs, so it has to change
// along with the simulator's.
const Reads kDefaults{true, true, true, true, true, true, 0.35, "paste", "en_US"};

// Takes the record by value, so a case's change edits a copy and kDefaults stays usable as the
// base of the others.
Reads with(Reads r, auto change) {
  change(r);
  return r;
}

class PrefsTest : public testing::TestWithParam<Case> {};

TEST_P(PrefsTest, ReadsStoredValueOrDefault) {
  sim::SimDefaults store;
  sim::SimLocale locale;
  for (const auto& s : GetParam().stored) store.set(s.key, s.value);
  Prefs prefs(store, locale);
  const Reads& e = GetParam().expected;
  EXPECT_EQ(prefs.enabled(), e.enabled);
  EXPECT_EQ(prefs.clickToFocus(), e.clickToFocus);
  EXPECT_EQ(prefs.addSpace(), e.addSpace);
  EXPECT_EQ(prefs.onDevice(), e.onDevice);
  EXPECT_EQ(prefs.sounds(), e.sounds);
  EXPECT_EQ(prefs.clipHistory(), e.clipHistory);
  // Compared exactly, without a tolerance: a stored -2.5 has to come back unclamped and unrounded.
  EXPECT_EQ(prefs.holdDelay(), e.holdDelay);
  EXPECT_EQ(prefs.insertMode(), e.insertMode);
  EXPECT_EQ(prefs.localeID(), e.localeID);
}

INSTANTIATE_TEST_SUITE_P(
    Values, PrefsTest,
    testing::Values(
        Case{"EmptyStore", {}, kDefaults},
        Case{"SwitchesStoredFalse",
             {{"enabled", false}, {"clickToFocus", false}, {"addSpace", false}, {"onDevice", false},
              {"sounds", false}, {"clipHistory", false}},
             with(kDefaults,
                  [](Reads& r) {
                    r.enabled = r.clickToFocus = r.addSpace = r.onDevice = r.sounds = r.clipHistory = false;
                  })},
        // A value of another type reads as missing, so the default applies.
        Case{"ForeignTypesReadAsMissing",
             {{"enabled", std::string("false")}, {"sounds", 0.0}, {"holdDelay", std::string("1")},
              {"insertMode", true}, {"localeID", 3.0}},
             kDefaults},
        Case{"HoldDelayExactlyAsStored", {{"holdDelay", -2.5}}, with(kDefaults, [](Reads& r) { r.holdDelay = -2.5; })},
        Case{"HoldDelayZero", {{"holdDelay", 0.0}}, with(kDefaults, [](Reads& r) { r.holdDelay = 0; })},
        Case{"EmptyStringsAsStored",
             {{"insertMode", std::string()}, {"localeID", std::string()}},
             with(kDefaults,
                  [](Reads& r) {
                    r.insertMode = "";
                    r.localeID = "";
                  })}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(PrefsTest, MissingLocaleFollowsTheCurrentLocaleAtEachRead) {
  sim::SimDefaults store;
  sim::SimLocale locale;
  Prefs prefs(store, locale);
  EXPECT_EQ(prefs.localeID(), "en_US");
  // Changed after construction and after a first read, so a value cached at either moment fails
  // the next check.
  locale.current = "de_DE";
  EXPECT_EQ(prefs.localeID(), "de_DE");
  EXPECT_FALSE(store.stringForKey("localeID")) << "the fallback is never written back";
}

TEST(PrefsTest, SettersWriteTypedValuesThrough) {
  sim::SimDefaults store;
  sim::SimLocale locale;
  Prefs prefs(store, locale);
  prefs.setEnabled(false);
  prefs.setHoldDelay(0.75);
  prefs.setInsertMode("type");
  prefs.setLocaleID("fr-FR");
  // Read from the store, not through Prefs, so a wrong key can't be hidden by a getter that uses
  // the same wrong key.
  EXPECT_EQ(store.boolForKey("enabled"), false);
  EXPECT_EQ(store.doubleForKey("holdDelay"), 0.75);
  EXPECT_EQ(store.stringForKey("insertMode"), "type");
  EXPECT_EQ(prefs.localeID(), "fr-FR");
}

}  // namespace
}  // namespace mv
