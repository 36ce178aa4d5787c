#include "platform/linux/qt_defaults.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

namespace mv::linux_platform {
namespace {

// A fresh XDG_CONFIG_HOME for each test.
struct DefaultsTest : testing::Test {
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "murmurvane-defaults-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(pattern.data()));
    dir = pattern;
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string path() const { return dir + "/murmurvane/murmurvane.ini"; }
  void writeFile(const std::string& content) {
    std::filesystem::create_directories(dir + "/murmurvane");
    std::ofstream(path(), std::ios::binary) << content;
  }

  std::string dir;
};

TEST_F(DefaultsTest, FileLivesUnderXdgConfigHomeOrHomeConfig) {
  EXPECT_EQ(defaultSettingsPath(), path());
  setenv("XDG_CONFIG_HOME", "relative/is/ignored", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(defaultSettingsPath(), "/home/someone/.config/murmurvane/murmurvane.ini");
}

TEST_F(DefaultsTest, TypedValuesSurviveARestart) {
  const std::string strings[] = {"paste", "", "a,b,c", "\"quoted\" and 'single'", " leading and trailing ",
                                 "@Variant(not really)", "line\nbreak\ttab", "Grüße 日本 👍🏽", "true", "0.35",
                                 "slash/and\\backslash", "[section]=value;comment"};
  const double doubles[] = {0.35, 0.1 + 0.2, -0.0, 1e-300, 6.02214076e23, std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::infinity()};
  {
    auto d = createQtDefaults(path());
    d->setBool("enabled", false);
    d->setBool("sounds", true);
    for (size_t i = 0; i < std::size(strings); ++i) d->setString("s" + std::to_string(i), strings[i]);
    for (size_t i = 0; i < std::size(doubles); ++i) d->setDouble("d" + std::to_string(i), doubles[i]);
    d->setDouble("nan", std::nan(""));
  }
  auto d = createQtDefaults(path());
  EXPECT_EQ(d->boolForKey("enabled"), false);
  EXPECT_EQ(d->boolForKey("sounds"), true);
  for (size_t i = 0; i < std::size(strings); ++i) EXPECT_EQ(d->stringForKey("s" + std::to_string(i)), strings[i]);
  for (size_t i = 0; i < std::size(doubles); ++i) {
    auto v = d->doubleForKey("d" + std::to_string(i));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, doubles[i]);
    EXPECT_EQ(std::signbit(*v), std::signbit(doubles[i]));
  }
  EXPECT_TRUE(std::isnan(d->doubleForKey("nan").value_or(0)));
}

TEST_F(DefaultsTest, ValueOfAnotherTypeReadsAsMissing) {
  auto d = createQtDefaults(path());
  d->setBool("flag", true);
  d->setDouble("number", 1);
  d->setString("text", "true");
  EXPECT_EQ(d->doubleForKey("flag"), std::nullopt);
  EXPECT_EQ(d->stringForKey("flag"), std::nullopt);
  EXPECT_EQ(d->boolForKey("number"), std::nullopt);
  EXPECT_EQ(d->boolForKey("text"), std::nullopt);
  EXPECT_EQ(d->doubleForKey("absent"), std::nullopt);
}

TEST_F(DefaultsTest, HandEditedOrCorruptValuesReadAsMissingAndTheFileStaysWritable) {
  writeFile(
      "[General]\n"
      "untyped=true\n"
      "list=bool:true, bool:false\n"
      "badBool=bool:yes\n"
      "badDouble=double:0.35s\n"
      "emptyDouble=double:\n"
      "blob=@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\x1QVariantGarbage)\n"
      "bytes=@ByteArray(string:x)\n"
      "good=double:0.5\n"
      "unterminated=\"string:open\n"
      "\x01\x02\xff\xfe garbage line without equals\n"
      "[Other\n"
      "=novalue\n");
  auto d = createQtDefaults(path());
  EXPECT_EQ(d->boolForKey("untyped"), std::nullopt);
  EXPECT_EQ(d->boolForKey("list"), std::nullopt);
  EXPECT_EQ(d->boolForKey("badBool"), std::nullopt);
  EXPECT_EQ(d->doubleForKey("badDouble"), std::nullopt);
  EXPECT_EQ(d->doubleForKey("emptyDouble"), std::nullopt);
  EXPECT_EQ(d->stringForKey("blob"), std::nullopt);
  EXPECT_EQ(d->stringForKey("bytes"), std::nullopt);
  EXPECT_EQ(d->doubleForKey("good"), 0.5);
  d->setDouble("holdDelay", 0.8);
  EXPECT_EQ(createQtDefaults(path())->doubleForKey("holdDelay"), 0.8);
}

TEST_F(DefaultsTest, BinaryGarbageFileReadsAsEmpty) {
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919) & 0xFF);
  writeFile(garbage);
  auto d = createQtDefaults(path());
  EXPECT_EQ(d->boolForKey("enabled"), std::nullopt);
  EXPECT_EQ(d->stringForKey("insertMode"), std::nullopt);
}

}  // namespace
}  // namespace mv::linux_platform
