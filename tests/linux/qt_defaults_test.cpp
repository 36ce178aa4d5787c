#include "platform/qt/qt_defaults.h"

#include <QSettings>
#include <QStringList>
#include <QVariant>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <vector>

namespace mv::linux_platform {
namespace {

// A fresh XDG_CONFIG_HOME for each test.
struct DefaultsTest : testing::Test {
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string; `dir` takes
    // the finished name afterwards.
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
  // A relative XDG_CONFIG_HOME must be passed over in favour of .config under HOME, so the path
  // does not depend on the working directory.
  setenv("XDG_CONFIG_HOME", "relative/is/ignored", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(defaultSettingsPath(), "/home/someone/.config/murmurvane/murmurvane.ini");
}

TEST_F(DefaultsTest, TypedValuesSurviveARestart) {
  // Strings that an ini file could easily change: separators, quotes, outer spaces, a leading @,
  // line breaks and non-ASCII text. "true" and "0.35" must come back as strings although they look
  // like other types.
  const std::string strings[] = {"paste", "", "a,b,c", "\"quoted\" and 'single'", " leading and trailing ",
                                 "@Variant(not really)", "line\nbreak\ttab", "Grüße 日本 👍🏽", "true", "0.35",
                                 "slash/and\\backslash", "[section]=value;comment"};
  // Values that show a loss of precision or range: 0.1 + 0.2 is 0.30000000000000004 and needs 17
  // significant digits to survive as text.
  const double doubles[] = {0.35, 0.1 + 0.2, -0.0, 1e-300, 6.02214076e23, std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::infinity()};
  {
    // The block ends this store before the next one opens the same path, which stands for the
    // restart.
    auto d = createQtDefaults(path());
    d->setBool("enabled", false);
    d->setBool("sounds", true);
    for (size_t i = 0; i < std::size(strings); ++i) d->setString("s" + std::to_string(i), strings[i]);
    for (size_t i = 0; i < std::size(doubles); ++i) d->setDouble("d" + std::to_string(i), doubles[i]);
    // NaN is kept out of the array because it never equals itself, so EXPECT_EQ would fail even on
    // a correct round trip.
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
    // -0.0 == 0.0 holds, so a lost sign shows up here and not in the comparison above.
    EXPECT_EQ(std::signbit(*v), std::signbit(doubles[i]));
  }
  EXPECT_TRUE(std::isnan(d->doubleForKey("nan").value_or(0)));
}

TEST_F(DefaultsTest, ValueOfAnotherTypeReadsAsMissing) {
  auto d = createQtDefaults(path());
  d->setBool("flag", true);
  // A 1 written in the file by hand reads as true, but one stored with setDouble must stay a
  // number and give no bool.
  d->setDouble("number", 1);
  d->setString("text", "true");
  EXPECT_EQ(d->doubleForKey("flag"), std::nullopt);
  EXPECT_EQ(d->stringForKey("flag"), std::nullopt);
  EXPECT_EQ(d->boolForKey("number"), std::nullopt);
  EXPECT_EQ(d->boolForKey("text"), std::nullopt);
  EXPECT_EQ(d->doubleForKey("absent"), std::nullopt);
}

std::string shownForTrace(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string fileText(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A value as written in the file by hand, and what each getter makes of it.
struct HandWritten {
  // Placed after the equals sign as it stands, so quotes and backslashes in it are ini syntax and
  // not part of the value.
  const char* written;
  std::optional<bool> asBool;
  std::optional<double> asDouble;
  // Empty means the getter must give nullopt, which differs from "": a key with nothing after its
  // equals sign reads as an empty string.
  std::optional<std::string> asString;
};

// Row i is stored under the key "k" plus i. Quotes keep outer spaces in the string, yet the other
// getters ignore them: `" 1 "` gives true, 1 and " 1 ". After a tag the match is strict, so
// "double: 0.5" is no number because of its space.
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
  // Broken lines must neither disturb the rows nor stop later writes. They come last so that the
  // unterminated quote has no table row after it to swallow.
  content +=
      "unterminated=\"string:open\n"
      "\x01\x02\xff\xfe garbage line without equals\n"
      "[Other\n"
      "=novalue\n";
  writeFile(content);
  // Shared by both stores, so the rows are held to the same results before and after the file is
  // rewritten.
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
  // The real stderr is duplicated before dup2 redirects the descriptor, or there would be no way
  // back to it. Flushing first sends text already buffered to the old destination.
  explicit CapturedStderr(const std::string& file) : file_(file), saved_(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    // STDERR_FILENO now refers to the file by itself, so this extra descriptor can go.
    close(fd);
  }
  ~CapturedStderr() { restore(); }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // Everything written so far; stderr is the test's own again.
  std::string text() {
    // Restoring also flushes, so buffered text reaches the file before it is read.
    restore();
    std::ifstream in(file_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  // Runs once: saved_ becomes -1, so the destructor does nothing after text() has already restored
  // stderr.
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
  // Capturing starts before the store exists, so anything printed while it opens would count too.
  CapturedStderr err(dir + "/stderr");
  auto d = createQtDefaults(path());
  // Three passes over the same values must give one message per bad value. The readable "off" and
  // the absent key must give none.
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
  // Comparing the whole output checks the number of messages and their order, which is that of the
  // first failing reads. The line break in addSpace is shown as \n to keep its message on one
  // line, and the 100 characters of localeID are cut to 80 plus "...".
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

// A file as the user left it, and the same file after the agent wrote holdDelay=0.8: only that
// key's line differs, or one line is added.
struct Rewrite {
  const char* name;
  const char* before;
  const char* after;
};

const Rewrite kRewrites[] = {
    {"CommentsAtTheTopAndBetweenKeys",
     "; Murmurvane, set up by hand\n\n[General]\n; how long to hold\nholdDelay=0.5\n\n; typing\ninsertMode=type\n",
     "; Murmurvane, set up by hand\n\n[General]\n; how long to hold\nholdDelay=double:0.8\n\n; typing\ninsertMode=type\n"},
    {"InlineCommentAndBlanksKept", "[General]\n  holdDelay = 0.5   ; a bit slower\t\nsounds=off\n",
     "[General]\n  holdDelay = double:0.8   ; a bit slower\t\nsounds=off\n"},
    {"UnknownKeysAndOtherGroupsKept",
     "[General]\nfuture=\"a, b\"\nholdDelay=double:0.35\n[Other]\nholdDelay=9\n[general]\nlater=1\n",
     "[General]\nfuture=\"a, b\"\nholdDelay=double:0.8\n[Other]\nholdDelay=9\n[general]\nlater=1\n"},
    {"KeysBeforeAnySectionAreGeneral", "holdDelay=1\n[Other]\nx=1\n", "holdDelay=double:0.8\n[Other]\nx=1\n"},
    {"TheLastOfTwoIsTheOneRead", "[General]\nholdDelay=1\nholdDelay=2\n", "[General]\nholdDelay=1\nholdDelay=double:0.8\n"},
    {"AQuotedValueOverLinesIsReplacedWhole", "[General]\nholdDelay=\"0.\n5\"\nx=1\n", "[General]\nholdDelay=double:0.8\nx=1\n"},
    {"NoFinalLineBreak", "; mine\nholdDelay=0.5", "; mine\nholdDelay=double:0.8"},
    {"CrLf", "; mine\r\n[General]\r\nholdDelay=0.5\r\nsounds=on\r\n",
     "; mine\r\n[General]\r\nholdDelay=double:0.8\r\nsounds=on\r\n"},
    // A key not in the file goes after the general section's last key, in the file's line breaks.
    {"AddedAfterTheLastGeneralKey", "[General]\nsounds=on ; mine\n\n[Other]\nx=1\n",
     "[General]\nsounds=on ; mine\nholdDelay=double:0.8\n\n[Other]\nx=1\n"},
    {"AddedUnderAnEmptyGeneral", "[Other]\nx=1\n[General]\n; nothing yet\n",
     "[Other]\nx=1\n[General]\nholdDelay=double:0.8\n; nothing yet\n"},
    {"AddedBeforeTheFirstSection", "; only others\n[Other]\nx=1\n", "; only others\nholdDelay=double:0.8\n[Other]\nx=1\n"},
    {"AddedWithoutAFinalLineBreak", "[General]\r\nsounds=on", "[General]\r\nsounds=on\r\nholdDelay=double:0.8"},
    {"AddedToCommentsOnly", "; nothing yet\n", "; nothing yet\nholdDelay=double:0.8\n"},
    {"AddedToAnEmptyFile", "", "[General]\nholdDelay=double:0.8\n"},
    // After a value whose quote never closes, a new line would be part of it.
    {"AddedBeforeAnOpenQuote", "[General]\nsounds=on\nbroken=\"open\n", "[General]\nsounds=on\nholdDelay=double:0.8\nbroken=\"open\n"},
};

void PrintTo(const Rewrite& c, std::ostream* os) { *os << c.name; }

class RewriteTest : public DefaultsTest, public testing::WithParamInterface<Rewrite> {};

TEST_P(RewriteTest, OnlyTheWrittenKeysLineChanges) {
  writeFile(GetParam().before);
  const std::optional<bool> soundsBefore = createQtDefaults(path())->boolForKey("sounds");
  createQtDefaults(path())->setDouble("holdDelay", 0.8);
  EXPECT_EQ(fileText(path()), GetParam().after);
  auto reread = createQtDefaults(path());
  EXPECT_EQ(reread->doubleForKey("holdDelay"), 0.8);
  EXPECT_EQ(reread->boolForKey("sounds"), soundsBefore);
}

INSTANTIATE_TEST_SUITE_P(Files, RewriteTest, testing::ValuesIn(kRewrites),
                         [](const testing::TestParamInfo<Rewrite>& info) { return info.param.name; });

// Each write reads back at once, also one as long as the last made in the same millisecond; a
// settings file that is a symbolic link (kept with the user's dotfiles) stays one, and the
// file it leads to takes the change; no file is left beside it.
TEST_F(DefaultsTest, WritesReadBackAtOnceThroughALinkAndLeaveNothingBehind) {
  const std::string kept = dir + "/dotfiles/murmurvane.ini";
  writeFileAt(kept, "; kept elsewhere\n");
  std::filesystem::create_directories(dir + "/murmurvane");
  std::filesystem::create_symlink(kept, path());
  auto d = createQtDefaults(path());
  for (int i = 0; i < 50; ++i) {
    const double value = i % 2 ? 0.25 : 0.75;
    d->setDouble("holdDelay", value);
    ASSERT_EQ(d->doubleForKey("holdDelay"), value) << "write " << i;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(path()));
  EXPECT_EQ(fileText(kept), "; kept elsewhere\nholdDelay=double:0.25\n");
  for (const char* folder : {"/murmurvane", "/dotfiles"}) {
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir + folder), {}), 1) << folder;
  }
}

// Every key and its value as QSettings reads the file.
std::map<std::string, std::string> everything(const std::string& file) {
  QSettings settings(QString::fromStdString(file), QSettings::IniFormat);
  std::map<std::string, std::string> out;
  for (const QString& key : settings.allKeys()) {
    const QVariant value = settings.value(key);
    out[key.toStdString()] = value.typeId() == QMetaType::QStringList ? "list:" + value.toStringList().join('|').toStdString()
                                                                      : value.toString().toStdString();
  }
  return out;
}

// Files made of the pieces people and programs write (comments, sections, quoted values over
// lines, backslashes, line breaks of every kind, an open quote, no final line break, a byte
// order mark): after
// any write, the value written reads back and everything else reads as before.
TEST_F(DefaultsTest, AnyFileReadsTheSameAfterAWriteButTheKeyWritten) {
  const char* pieces[] = {"; comment\n", "\n", "\r\n", "[General]\n", "[general]\r\n", "[Other]\n",
                          "[Other/Deep]\n", "holdDelay=0.5\n", "holdDelay = 1 ; why\n", "sounds=off\n",
                          "sounds=\"a\nb\"\n", "x=a\\\nb\n", "x=\"q;uoted\" ; c\n", "y=1,2\n", "  z = @Rect(1 2 3 4)\n",
                          "#hash=1\n", "garbage line\n", "k%41=1\n", "w=1\r", "q=\"open",
                          "e=\\", "sounds=on", "=x\n"};
  const char* keys[] = {"holdDelay", "sounds", "x", "newKey", "k%41", "with space"};
  const char* values[] = {"paste", "", "a,b", "line\nbreak", " pad ", "\"quoted\" \\ ;", "\x01\x39\x66", "Grüße"};
  std::mt19937 random(20240611);
  for (int round = 0; round < 500; ++round) {
    std::string content = random() % 4 == 0 ? "\xEF\xBB\xBF" : "";  // as some editors begin a file
    for (size_t n = random() % 8; n > 0; --n) content += pieces[random() % std::size(pieces)];
    const std::string key = keys[random() % std::size(keys)];
    const std::string value = values[random() % std::size(values)];
    SCOPED_TRACE("round " + std::to_string(round) + ": " + key + " in " + shownForTrace(content));
    const std::string file = dir + "/" + std::to_string(round) + "/murmurvane.ini";
    writeFileAt(file, content);
    std::map<std::string, std::string> expected = everything(file);
    {
      CapturedStderr quiet(dir + "/stderr");  // QSettings warns of a bad section
      createQtDefaults(file)->setString(key, value);
    }
    expected[key] = "string:" + value;
    EXPECT_EQ(everything(file), expected);
    EXPECT_EQ(createQtDefaults(file)->stringForKey(key), value);
  }
}

// Permissions bind root only through the capabilities it keeps (and the tests run as root in
// CI): while this lives, a test run as root acts as nobody, owner of `tree`.
class AsOrdinaryUser {
 public:
  explicit AsOrdinaryUser(const std::string& tree) {
    if (geteuid() != 0) return;
    constexpr uid_t kNobody = 65534;
    ::lchown(tree.c_str(), kNobody, kNobody);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree))
      ::lchown(entry.path().c_str(), kNobody, kNobody);
    dropped_ = ::setegid(kNobody) == 0 && ::seteuid(kNobody) == 0;
    ok_ = dropped_;
  }
  ~AsOrdinaryUser() {
    if (!dropped_) return;
    (void)!::seteuid(0);
    (void)!::setegid(0);
  }
  AsOrdinaryUser(const AsOrdinaryUser&) = delete;
  AsOrdinaryUser& operator=(const AsOrdinaryUser&) = delete;
  bool ok() const { return ok_; }

 private:
  bool dropped_ = false;
  bool ok_ = true;
};

// A file system that takes no more than 2 KiB of any file while this lives, as a full disk
// does: a write past it fails with EFBIG (the signal it would raise is ignored).
class FileSizeLimit {
 public:
  FileSizeLimit() {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit low = saved_;
    low.rlim_cur = 2048;
    setrlimit(RLIMIT_FSIZE, &low);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

// A settings file the agent cannot write: what the user's settings were and the fault in place.
struct WriteFault {
  const char* name;
  bool ordinaryUser;  // root is not refused
  void (*arrange)(const std::string& configHome, const std::string& file);
  // After "cannot read the settings in FILE: " when the store starts, or null.
  const char* atStart;
  // After "cannot save the setting sounds in FILE: ", with $DIR for the file's directory.
  const char* why;
  const char* brief;  // after "Setting not saved: "
  bool diskFull = false;
};

const std::string kUsersSettings = "; mine\n[General]\nholdDelay=0.5\n";

const WriteFault kWriteFaults[] = {
    {"ADirectoryInTheFilesPlace", false, [](const std::string&, const std::string& file) {
       std::filesystem::create_directories(file);
     },
     "it is a directory", "it is a directory", "the settings file is a folder"},
    {"AnUnreadableFileIsNeverOverwritten", true, [](const std::string&, const std::string& file) {
       DefaultsTest::writeFileAt(file, kUsersSettings);
       ::chmod(file.c_str(), 0);
     },
     "it cannot be read (Permission denied), so it is left as it is",
     "it cannot be read (Permission denied), so it is left as it is", "the settings file cannot be read"},
    {"AReadOnlyDirectory", true, [](const std::string&, const std::string& file) {
       DefaultsTest::writeFileAt(file, kUsersSettings);
       ::chmod(std::filesystem::path(file).parent_path().c_str(), 0555);
     },
     nullptr, "cannot make a file in $DIR (Permission denied)", "Permission denied"},
    {"AReadOnlyConfigHome", true, [](const std::string& configHome, const std::string&) {
       ::chmod(configHome.c_str(), 0555);
     },
     nullptr, "cannot make the directory $DIR (Permission denied)", "Permission denied"},
    {"AFileInTheDirectorysPlace", false, [](const std::string&, const std::string& file) {
       DefaultsTest::writeFileAt(std::filesystem::path(file).parent_path().string(), "");
     },
     nullptr, "cannot make the directory $DIR (Not a directory)", "Not a directory"},
    {"AFullDisk", false, [](const std::string&, const std::string& file) {
       DefaultsTest::writeFileAt(file, kUsersSettings + "; " + std::string(3000, '-') + "\n");
     },
     nullptr, "cannot write it (File too large)", "File too large", true},
};

void PrintTo(const WriteFault& c, std::ostream* os) { *os << c.name; }

class WriteFaultTest : public DefaultsTest, public testing::WithParamInterface<WriteFault> {};

TEST_P(WriteFaultTest, TheChangeHoldsForTheRunAndIsToldAndTheFileStaysAsItWas) {
  const WriteFault& c = GetParam();
  const std::string folder = dir + "/murmurvane";
  CapturedStderr err(dir + "/stderr");
  c.arrange(dir, path());
  auto listing = [&] {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) names.push_back(entry.path().string());
    return names;
  };
  const std::vector<std::string> filesBefore = listing();
  const std::string before = std::filesystem::is_regular_file(path()) ? fileText(path()) : "";

  AsOrdinaryUser user(dir);
  if (!user.ok()) GTEST_SKIP() << "root cannot act as nobody here (seteuid), so nothing refuses it";
  std::vector<std::string> told;
  std::string said;
  std::optional<bool> sounds, enabled;
  {
    auto d = createQtDefaults(path());
    d->observeWriteFailures([&](const std::string& message) { told.push_back(message); });
    {
      std::optional<FileSizeLimit> limit;
      if (c.diskFull) limit.emplace();
      d->setBool("sounds", false);
      d->setBool("enabled", false);
    }
    sounds = d->boolForKey("sounds");
    enabled = d->boolForKey("enabled");
    said = err.text();
  }
  EXPECT_EQ(sounds, false);
  EXPECT_EQ(enabled, false);
  auto expand = [&](std::string text) {
    if (auto at = text.find("$DIR"); at != std::string::npos) text.replace(at, 4, folder);
    return text;
  };
  std::string expected;
  if (c.atStart) expected += "murmurvane: cannot read the settings in " + path() + ": " + c.atStart + "; using the defaults\n";
  for (const char* key : {"sounds", "enabled"}) {
    expected += std::string("murmurvane: cannot save the setting ") + key + " in " + path() + ": " + expand(c.why) +
                "; the change holds until the agent quits\n";
  }
  EXPECT_EQ(said, expected);
  const std::string brief = std::string("Setting not saved: ") + c.brief;
  EXPECT_EQ(told, (std::vector<std::string>{brief, brief}));
  EXPECT_EQ(listing(), filesBefore) << "no file made, none left behind";
  if (std::filesystem::is_regular_file(path())) {
    ::chmod(path().c_str(), 0600);
    EXPECT_EQ(fileText(path()), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, WriteFaultTest, testing::ValuesIn(kWriteFaults),
                         [](const testing::TestParamInfo<WriteFault>& info) { return info.param.name; });

TEST_F(DefaultsTest, BinaryGarbageFileReadsAsEmpty) {
  std::string garbage;
  // A repeatable pattern: 7919 is odd, so each run of 256 steps goes through all byte values once,
  // starting 0, 239, 222.
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919) & 0xFF);
  writeFile(garbage);
  auto d = createQtDefaults(path());
  EXPECT_EQ(d->boolForKey("enabled"), std::nullopt);
  EXPECT_EQ(d->stringForKey("insertMode"), std::nullopt);
}

}  // namespace
}  // namespace mv::linux_platform
