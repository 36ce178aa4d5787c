/*
 * Checks how ICU locale identifiers are normalized, with POSIX, root and empty ones becoming
 * en_US, and that the locale service follows ICU's default as it changes.
 */
#include "platform/linux/icu_locale.h"

#include <gtest/gtest.h>
#include <unicode/uloc.h>

namespace mv::linux_platform {
namespace {

TEST(IcuLocaleTest, PosixAndEmptyDefaultsStandForEnUs) {
  const std::pair<const char*, const char*> cases[] = {
      {"en_US_POSIX", "en_US"}, {"c", "en_US"},       {"C", "en_US"},         {"posix", "en_US"},
      {"", "en_US"},            {"root", "en_US"},     {"de_DE", "de_DE"},     {"pt_BR", "pt_BR"},
      {"ja_JP@calendar=japanese", "ja_JP"},            {"sr_Latn_RS", "sr_Latn_RS"},
  };
  for (auto [icu, expected] : cases) EXPECT_EQ(normalizedLocaleIdentifier(icu), expected) << icu;
}

struct DefaultLocale : testing::Test {
  // ICU's default locale is global to the process, so without this the last use() would carry over
  // into the next test.
  void TearDown() override {
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault("en_US", &status);
  }
  void use(const char* id) {
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault(id, &status);
    ASSERT_TRUE(U_SUCCESS(status));
  }
  // Built before a test body calls use(), so a service that kept the default from its creation
  // would fail.
  std::unique_ptr<LocaleService> locale = createIcuLocale();
};

TEST_F(DefaultLocale, CurrentIdentifierFollowsTheDefaultAtEachCall) {
  use("de_DE");
  EXPECT_EQ(locale->currentIdentifier(), "de_DE");
  use("en_US_POSIX");
  EXPECT_EQ(locale->currentIdentifier(), "en_US");
}

TEST_F(DefaultLocale, DisplayNamesAreInTheCurrentLocale) {
  use("en_US");
  EXPECT_EQ(locale->displayName("fr_FR"), "French (France)");
  EXPECT_EQ(locale->displayName("en_US"), "English (United States)");
  use("de_DE");
  EXPECT_EQ(locale->displayName("fr_FR"), "Französisch (Frankreich)");
  // An unknown language gives no name, not an echo of its code.
  EXPECT_EQ(locale->displayName("xx_YY"), std::nullopt);
  EXPECT_EQ(locale->displayName(""), std::nullopt);
}

}  // namespace
}  // namespace mv::linux_platform
