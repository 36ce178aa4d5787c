#include "platform/qt/qt_defaults.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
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
  void writeFile(const std::string& content) { writeFileAt(path(), content); }
  // QSettings takes a file rewritten within the same millisecond at the same size for the one
  // it read: a case that writes the file anew uses a file of its own.
  static void writeFileAt(const std::string& file, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << content;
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

// A value as written in the file by hand, and what each getter makes of it.
struct HandWritten {
  const char* written;
  std::optional<bool> asBool;
  std::optional<double> asDouble;
  std::optional<std::string> asString;
};

const HandWritten kHandWritten[] = {
    // Untagged: read as the type asked for when it is one.
    {"true", true, {}, "true"},
    {"FALSE", false, {}, "FALSE"},
    {"Yes", true, {}, "Yes"},
    {"no", false, {}, "no"},
    {"on", true, {}, "on"},
    {"Off", false, {}, "Off"},
    {"1", true, 1, "1"},
    {"0", false, 0, "0"},
    {"\" off \"", false, {}, " off "},
    {"\" 1 \"", true, 1, " 1 "},
    {"0.5", {}, 0.5, "0.5"},
    {"2e-1", {}, 0.2, "2e-1"},
    {"-0.25", {}, -0.25, "-0.25"},
    {"+3", {}, 3, "+3"},
    {".5", {}, 0.5, ".5"},
    {"nan", {}, {}, "nan"},
    {"inf", {}, {}, "inf"},
    {"-infinity", {}, {}, "-infinity"},
    {"1e400", {}, {}, "1e400"},
    {"0.5s", {}, {}, "0.5s"},
    {"0x10", {}, {}, "0x10"},
    {"+-1", {}, {}, "+-1"},
    {"truely", {}, {}, "truely"},
    {"type", {}, {}, "type"},
    {"", {}, {}, ""},
    {"a,b", {}, {}, "a,b"},
    {"1,5", {}, {}, "1,5"},
    {"\"a, b\"", {}, {}, "a, b"},
    {"some:text", {}, {}, "some:text"},
    // Tagged: only as that type, and as the program writes it.
    {"bool:true", true, {}, {}},
    {"bool:yes", {}, {}, {}},
    {"double:0.5", {}, 0.5, {}},
    {"double:inf", {}, std::numeric_limits<double>::infinity(), {}},
    {"double:0.35s", {}, {}, {}},
    {"double:", {}, {}, {}},
    {"double: 0.5", {}, {}, {}},
    {"string:type", {}, {}, "type"},
    {"string:a,b", {}, {}, "a,b"},
    {"bool:true, bool:false", {}, {}, {}},
    // What QSettings makes into something other than text.
    {"@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\x1QVariantGarbage)", {}, {}, {}},
    {"@ByteArray(string:x)", {}, {}, {}},
    {"@Rect(1 2 3 4)", {}, {}, {}},
};

TEST_F(DefaultsTest, HandWrittenValuesReadAsMeantAndTheFileStaysWritable) {
  std::string content = "[General]\n";
  for (size_t i = 0; i < std::size(kHandWritten); ++i)
    content += "k" + std::to_string(i) + "=" + kHandWritten[i].written + "\n";
  content +=
      "unterminated=\"string:open\n"
      "\x01\x02\xff\xfe garbage line without equals\n"
      "[Other\n"
      "=novalue\n";
  writeFile(content);
  auto expectTable = [](Defaults& d) {
    for (size_t i = 0; i < std::size(kHandWritten); ++i) {
      const std::string key = "k" + std::to_string(i);
      SCOPED_TRACE(key + "=" + kHandWritten[i].written);
      EXPECT_EQ(d.boolForKey(key), kHandWritten[i].asBool);
      EXPECT_EQ(d.doubleForKey(key), kHandWritten[i].asDouble);
      EXPECT_EQ(d.stringForKey(key), kHandWritten[i].asString);
    }
  };
  auto d = createQtDefaults(path());
  expectTable(*d);
  d->setDouble("holdDelay", 0.8);
  // The write rewrites the file: what the program wrote is tagged, what the user wrote still
  // reads the same.
  auto reread = createQtDefaults(path());
  EXPECT_EQ(reread->doubleForKey("holdDelay"), 0.8);
  EXPECT_EQ(reread->stringForKey("holdDelay"), std::nullopt);
  expectTable(*reread);
}

// Standard error, captured while it lives.
class CapturedStderr {
 public:
  explicit CapturedStderr(const std::string& file) : file_(file), saved_(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~CapturedStderr() { restore(); }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // Everything written so far; stderr is the test's own again.
  std::string text() {
    restore();
    std::ifstream in(file_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }

  std::string file_;
  int saved_;
};

TEST_F(DefaultsTest, AValueThatDoesNotReadSaysSoOncePerKeyAndValue) {
  writeFile("[General]\n"
            "holdDelay=0.5s\n"
            "enabled=maybe\n"
            "insertMode=bool:true\n"
            "sounds=bool:yes\n"
            "addSpace=\"yes\\nno\"\n"
            "localeID=" + std::string(100, 'x') + "\n"
            "clickToFocus=off\n");
  CapturedStderr err(dir + "/stderr");
  auto d = createQtDefaults(path());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(d->doubleForKey("holdDelay"), std::nullopt);
    EXPECT_EQ(d->boolForKey("enabled"), std::nullopt);
    EXPECT_EQ(d->stringForKey("insertMode"), std::nullopt);
    EXPECT_EQ(d->boolForKey("sounds"), std::nullopt);
    EXPECT_EQ(d->boolForKey("addSpace"), std::nullopt);
    EXPECT_EQ(d->doubleForKey("localeID"), std::nullopt);
    EXPECT_EQ(d->boolForKey("clickToFocus"), false);
    EXPECT_EQ(d->boolForKey("absent"), std::nullopt);
  }
  // Another bad value of the same key is news; the write makes the store read the file again.
  writeFile("[General]\nholdDelay=fast\n");
  d->setBool("enabled", true);
  EXPECT_EQ(d->doubleForKey("holdDelay"), std::nullopt);
  EXPECT_EQ(d->doubleForKey("holdDelay"), std::nullopt);
  const std::string in = " in " + path() + " is not ";
  EXPECT_EQ(err.text(), "murmurvane: the setting holdDelay=0.5s" + in + "a number; using the default\n" +
                            "murmurvane: the setting enabled=maybe" + in + "true or false; using the default\n" +
                            "murmurvane: the setting insertMode=bool:true" + in + "text; using the default\n" +
                            "murmurvane: the setting sounds=bool:yes" + in + "true or false; using the default\n" +
                            "murmurvane: the setting addSpace=yes\\nno" + in + "true or false; using the default\n" +
                            "murmurvane: the setting localeID=" + std::string(80, 'x') + "..." + in +
                            "a number; using the default\n" +
                            "murmurvane: the setting holdDelay=fast" + in + "a number; using the default\n");
}

// A number that would leave the button unusable: a hold time of zero or less swallows every
// middle click, a huge one never starts a recording.
struct Bounded {
  const char* key;
  const char* written;
  std::optional<double> read;
  const char* expected;  // what the warning says it expected; null: no warning
};

const Bounded kBounded[] = {
    {"holdDelay", "0.15", 0.15, nullptr},
    {"holdDelay", "double:5", 5, nullptr},
    {"holdDelay", "0.35", 0.35, nullptr},
    {"holdDelay", "0.1499", {}, "a number of seconds from 0.15 to 5"},
    {"holdDelay", "-1", {}, "a number of seconds from 0.15 to 5"},
    {"holdDelay", "0", {}, "a number of seconds from 0.15 to 5"},
    {"holdDelay", "double:-0", {}, "a number of seconds from 0.15 to 5"},
    {"holdDelay", "1e-300", {}, "a number of seconds from 0.15 to 5"},
    {"holdDelay", "5.001", {}, "a number of seconds from 0.15 to 5"},
    {"holdDelay", "1e308", {}, "a number of seconds from 0.15 to 5"},
    {"holdDelay", "double:nan", {}, "a number of seconds from 0.15 to 5"},
    {"holdDelay", "double:inf", {}, "a number of seconds from 0.15 to 5"},
    {"holdDelay", "double:-inf", {}, "a number of seconds from 0.15 to 5"},
    {"speechThreads", "0", 0, nullptr},
    {"speechThreads", "64", 64, nullptr},
    {"speechThreads", "65", {}, "a number from 0 to 64"},
    {"speechThreads", "-1", {}, "a number from 0 to 64"},
    // Another number has no range.
    {"other", "-1e308", -1e308, nullptr},
};

TEST_F(DefaultsTest, ANumberThatWouldBreakTheAgentReadsAsMissingAndSaysSoOnce) {
  for (const Bounded& c : kBounded) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.written);
    const std::string file = dir + "/" + std::to_string(&c - kBounded) + "/murmurvane.ini";
    writeFileAt(file, std::string("[General]\n") + c.key + "=" + c.written + "\n");
    CapturedStderr err(dir + "/stderr");
    auto d = createQtDefaults(file);
    EXPECT_EQ(d->doubleForKey(c.key), c.read);
    EXPECT_EQ(d->doubleForKey(c.key), c.read);
    const std::string said = err.text();
    if (c.expected) {
      EXPECT_EQ(said, std::string("murmurvane: the setting ") + c.key + "=" + c.written + " in " + file +
                          " is not " + c.expected + "; using the default\n");
    } else {
      EXPECT_EQ(said, "");
    }
  }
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
