// The Linux desktop services' tests run against a real X server: every test process starts an
// Xvfb of its own (so CTest may run them in parallel), points DISPLAY at it and makes the one
// QApplication. XDG_CONFIG_HOME and XDG_DATA_HOME point into a fresh temporary directory, so no
// test touches the user's files.
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>

#include "ui_xvfb.h"

namespace {

class DesktopEnvironment final : public testing::Environment {
 public:
  DesktopEnvironment(int argc, char** argv) : argc_(argc), argv_(argv) {}

  void SetUp() override {
    xvfb_ = std::make_unique<mv::uitest::Xvfb>();
    ASSERT_TRUE(xvfb_->running()) << "cannot start Xvfb (Debian package xvfb)";
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // No D-Bus tray host or theme of the machine's desktop may leak in.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("QT_QPA_PLATFORMTHEME");
    home_ = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(home_->isValid());
    setenv("XDG_CONFIG_HOME", (home_->path() + "/config").toLocal8Bit().constData(), 1);
    setenv("XDG_DATA_HOME", (home_->path() + "/data").toLocal8Bit().constData(), 1);
    app_ = std::make_unique<QApplication>(argc_, argv_);
    app_->setQuitOnLastWindowClosed(false);
  }

  void TearDown() override {
    app_.reset();
    xvfb_.reset();
  }

 private:
  int argc_;
  char** argv_;
  std::unique_ptr<mv::uitest::Xvfb> xvfb_;
  std::unique_ptr<QTemporaryDir> home_;
  std::unique_ptr<QApplication> app_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  static int qtArgc = 1;
  testing::AddGlobalTestEnvironment(new DesktopEnvironment(qtArgc, argv));
  return RUN_ALL_TESTS();
}
