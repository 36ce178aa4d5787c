// The XDG autostart entry, in a temporary configuration directory.
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/qt/xdg_login_items.h"

namespace mv::desktop {
namespace {

namespace fs = std::filesystem;

// Points XDG_CONFIG_HOME (and HOME) at a fresh directory for one test and restores them.
class XdgLoginItemsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    root = fs::path(dir.path().toStdString());
    save("XDG_CONFIG_HOME");
    save("HOME");
    save("PATH");
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  fs::path entry() const { return root / "config" / "autostart" / "murmurvane.desktop"; }
  static std::string read(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  QTemporaryDir dir;
  fs::path root;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// The Exec value as the file holds it: the quoting rules of the Desktop Entry format, then its
// string escapes (which double every backslash once more).
TEST(DesktopExecArgumentTest, QuotesAndEscapesAsTheDesktopEntryFormatSays) {
  struct Case {
    std::string path, expected;
  };
  const Case cases[] = {
      {"/usr/bin/murmurvane", R"("/usr/bin/murmurvane")"},
      {"/opt/My Apps/murmurvane", R"("/opt/My Apps/murmurvane")"},
      {R"(/tmp/say "hi"/murmurvane)", R"("/tmp/say \\"hi\\"/murmurvane")"},
      {R"(/tmp/back\slash/murmurvane)", R"("/tmp/back\\\\slash/murmurvane")"},
      {"/tmp/100%/murmurvane", R"("/tmp/100%%/murmurvane")"},
      {"/tmp/$HOME/`x`/murmurvane", R"("/tmp/\\$HOME/\\`x\\`/murmurvane")"},
      {"/tmp/it's/murmurvane", R"("/tmp/it's/murmurvane")"},
  };
  for (const Case& c : cases) EXPECT_EQ(desktopExecArgument(c.path), c.expected) << c.path;
}

TEST_F(XdgLoginItemsTest, RegisterWritesAnEntryThatStartsTheProgram) {
  const std::string program = (root / R"(my "apps"/murmurvane)").string();
  auto items = makeXdgLoginItems(program);
  EXPECT_EQ(items->status(), LoginItemStatus::kNotRegistered);
  EXPECT_EQ(items->registerItem(), std::nullopt);
  EXPECT_EQ(items->status(), LoginItemStatus::kEnabled);
  const std::string text = read(entry());
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=" + desktopExecArgument(program) + "\n"), std::string::npos) << text;
  // The icon the package installs, named by the program's component id.
  EXPECT_NE(text.find("\nIcon=org.murmurvane.murmurvane\n"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(entry().parent_path() / ".murmurvane.desktop.tmp"));

  EXPECT_EQ(items->unregisterItem(), std::nullopt);
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(items->status(), LoginItemStatus::kNotRegistered);
  EXPECT_EQ(items->unregisterItem(), std::nullopt) << "a missing entry is already unregistered";
}

// The entry names the program bare only when PATH finds this very binary first: another program
// of that name earlier on PATH, or none at all, and it gives the absolute path.
TEST_F(XdgLoginItemsTest, ExecNamesTheProgramWhenPathFindsItFirst) {
  const fs::path bin = root / "bin", other = root / "other", link = root / "bin-link";
  auto program = [](const fs::path& file, fs::perms perms) {
    write(file, "#!/bin/sh\n");
    fs::permissions(file, perms);
  };
  program(bin / "murmurvane", fs::perms::owner_all);
  program(bin / "my murmurvane", fs::perms::owner_all);
  program(other / "murmurvane", fs::perms::owner_all);
  program(root / "unrunnable" / "murmurvane", fs::perms::owner_read);
  fs::create_directory_symlink(bin, link);
  const std::string self = (bin / "murmurvane").string();
  struct Case {
    std::string executable, path;
    bool bare;
  };
  const Case cases[] = {
      {self, bin.string(), true},
      {self, "/nonexistent:" + link.string(), true},
      {self, (root / "unrunnable").string() + ":" + bin.string(), true},
      {self, other.string() + ":" + bin.string(), false},
      {self, other.string(), false},
      {self, "", false},
      {self, "bin", false},
      {(bin / "my murmurvane").string(), bin.string(), false},
  };
  const fs::path cwd = fs::current_path();
  fs::current_path(root);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable + " on PATH=" + c.path);
    setenv("PATH", c.path.c_str(), 1);
    ASSERT_EQ(makeXdgLoginItems(c.executable)->registerItem(), std::nullopt);
    const std::string exec = c.bare ? fs::path(c.executable).filename().string() : desktopExecArgument(c.executable);
    EXPECT_NE(read(entry()).find("\nExec=" + exec + "\n"), std::string::npos) << read(entry());
  }
  fs::current_path(cwd);
}

// The user's session settings switch an entry off; a file of that name we did not write is not
// ours, and unregistering leaves it.
TEST_F(XdgLoginItemsTest, SwitchedOffOrForeignEntriesAreNotEnabled) {
  auto items = makeXdgLoginItems("/usr/bin/murmurvane");
  struct Case {
    const char* appended;
    LoginItemStatus expected;
  };
  const Case cases[] = {
      {"", LoginItemStatus::kEnabled},
      {"Hidden=true\n", LoginItemStatus::kNotRegistered},
      {"Hidden=false\n", LoginItemStatus::kEnabled},
      {"X-GNOME-Autostart-enabled=false\n", LoginItemStatus::kNotRegistered},
      {"[Other Group]\nHidden=true\n", LoginItemStatus::kEnabled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appended);
    ASSERT_EQ(items->registerItem(), std::nullopt);
    write(entry(), read(entry()) + c.appended);
    EXPECT_EQ(items->status(), c.expected);
  }

  write(entry(), "[Desktop Entry]\nType=Application\nExec=/usr/bin/murmurvane\n");
  EXPECT_EQ(items->status(), LoginItemStatus::kNotRegistered);
  auto failure = items->unregisterItem();
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("murmurvane.desktop"), std::string::npos);
  EXPECT_TRUE(fs::exists(entry()));
}

TEST_F(XdgLoginItemsTest, FailuresComeBackAsDescriptions) {
  // Something that is not a directory stands where the autostart directory goes.
  write(root / "config" / "autostart", "not a directory");
  auto items = makeXdgLoginItems("/usr/bin/murmurvane");
  auto failure = items->registerItem();
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find((root / "config" / "autostart").string()), std::string::npos) << *failure;
  EXPECT_EQ(items->status(), LoginItemStatus::kNotRegistered);

  EXPECT_TRUE(makeXdgLoginItems("relative/murmurvane")->registerItem());
}

// Without an absolute XDG_CONFIG_HOME the entry goes under $HOME/.config.
TEST_F(XdgLoginItemsTest, FallsBackToTheHomeConfigDirectory) {
  setenv("HOME", (root / "home").c_str(), 1);
  for (const char* xdg : {static_cast<const char*>(nullptr), "relative/config"}) {
    if (xdg) {
      setenv("XDG_CONFIG_HOME", xdg, 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    auto items = makeXdgLoginItems("/usr/bin/murmurvane");
    ASSERT_EQ(items->registerItem(), std::nullopt);
    EXPECT_TRUE(fs::exists(root / "home" / ".config" / "autostart" / "murmurvane.desktop"));
    ASSERT_EQ(items->unregisterItem(), std::nullopt);
  }
}

// The running program registers its own binary.
TEST_F(XdgLoginItemsTest, TheDefaultEntryStartsTheRunningBinary) {
  ASSERT_EQ(makeXdgLoginItems()->registerItem(), std::nullopt);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(read(entry()).find("Exec=" + desktopExecArgument(self) + "\n"), std::string::npos);
}

}  // namespace
}  // namespace mv::desktop
