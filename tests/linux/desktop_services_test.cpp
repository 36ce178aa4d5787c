// The smaller services: the X11 trust probe, sounds, the workspace and its help page, quitting,
// and the stand-ins for speech and audio.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "platform/qt/canberra_sounds.h"
#include "platform/qt/no_speech.h"
#include "platform/qt/qt_system.h"
#include "platform/x11/xinput_permissions.h"
#include "speech/dictation.h"
#include "ui_test_platform.h"
#include "ui_xvfb.h"

namespace mv::desktop {
namespace {

// Trusted exactly when the display is there with both extensions; each check asks afresh.
TEST(XInputPermissionsTest, TrustedWhenTheDisplayHasXInputAndXTest) {
  struct Case {
    std::vector<std::string> serverArguments;
    bool trusted;
  };
  const Case cases[] = {
      {{}, true},
      {{"-extension", "XTEST"}, false},
      // Xvfb cannot run without XInput, so its absence is not among the cases.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverArguments.empty() ? "all" : c.serverArguments.back());
    uitest::Xvfb server(c.serverArguments);
    ASSERT_TRUE(server.running());
    auto permissions = makeXInputPermissions(server.display());
    EXPECT_EQ(permissions->isProcessTrusted(true), c.trusted);
    EXPECT_EQ(permissions->isProcessTrusted(false), c.trusted);
  }

  // Nothing is cached: a display that is not there yet is seen once it runs. The number is
  // this process's own, so tests running in parallel never share it.
  const std::string later = ":" + std::to_string(20000 + getpid() % 10000);
  auto permissions = makeXInputPermissions(later);
  EXPECT_FALSE(permissions->isProcessTrusted(false));
  {
    uitest::Xvfb server({later});
    ASSERT_TRUE(server.running());
    EXPECT_TRUE(permissions->isProcessTrusted(false));
  }
  EXPECT_FALSE(permissions->isProcessTrusted(false));

  // The application's own display, from $DISPLAY.
  EXPECT_TRUE(makeXInputPermissions()->isProcessTrusted(false));
}

TEST(XInputPermissionsTest, SpeechAndMicrophoneRequestsCompleteAtOnce) {
  auto permissions = makeXInputPermissions();
  int completed = 0;
  permissions->requestSpeechAuthorization([&] { ++completed; });
  permissions->requestMicrophoneAccess([&] { ++completed; });
  EXPECT_EQ(completed, 2);
  permissions->requestSpeechAuthorization(nullptr);
}

// The two cues map to events the freedesktop theme has; other names play nothing.
TEST(CanberraSoundsTest, CuesMapToEventsOfTheFreedesktopTheme) {
  for (const char* cue : {"Tink", "Pop"}) {
    auto event = canberraEventFor(cue);
    ASSERT_TRUE(event) << cue;
    // Where the sound theme lives: the XDG data directories, by their default when unset.
    const QString dirs = qEnvironmentVariable("XDG_DATA_DIRS", QStringLiteral("/usr/local/share:/usr/share"));
    bool found = false;
    for (const QString& dir : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
      const std::string file = dir.toStdString() + "/sounds/freedesktop/stereo/" + std::string(*event) + ".oga";
      found = found || std::filesystem::exists(file);
    }
    EXPECT_TRUE(found) << *event << " (Debian package sound-theme-freedesktop)";
  }
  EXPECT_FALSE(canberraEventFor("Basso"));
  EXPECT_FALSE(canberraEventFor(""));
}

// With no sound server (as here) playing does nothing, whatever is asked, and the service
// still shuts down.
TEST(CanberraSoundsTest, WithoutASoundServerPlayingIsHarmless) {
  auto sounds = makeCanberraSounds();
  for (int i = 0; i < 50; ++i) sounds->play(i % 2 ? "Tink" : "Pop");
  sounds->play("Unknown");
  sounds.reset();
  SUCCEED();
}

// The Accessibility settings are the help page the program ships; nothing is written for it.
TEST(QtWorkspaceTest, TheAccessibilityPageIsTheShippedHelpPage) {
  auto workspace = makeQtWorkspace();
  const std::string url = workspace->accessibilitySettingsURL();
  const QUrl parsed(QString::fromStdString(url));
  ASSERT_TRUE(parsed.isLocalFile()) << url;
  const QString path = parsed.toLocalFile();
  EXPECT_TRUE(path.endsWith("/share/doc/murmurvane/input-access.html")) << path.toStdString();
  EXPECT_EQ(path.toStdString(), helpPage("input-access.html"));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const std::string page = file.readAll().toStdString();
  for (const char* topic : {"X11", "Wayland", "XInput", "XTest", "nothing to grant"}) {
    EXPECT_NE(page.find(topic), std::string::npos) << topic;
  }
  EXPECT_FALSE(QDir(qEnvironmentVariable("XDG_DATA_HOME") + "/murmurvane").exists());
  EXPECT_EQ(helpPage("no-such-page.html"), "");

  EXPECT_FALSE(workspace->openURL("no scheme at all"));
  EXPECT_FALSE(workspace->openURL(""));
}

// terminate() ends the event loop only once the current callback has finished.
TEST(QtApplicationTest, TerminateQuitsAfterTheCurrentCallback) {
  auto application = makeQtApplication();
  bool finished = false;
  QTimer::singleShot(0, [&] {
    application->terminate();
    finished = true;
  });
  QTimer::singleShot(5000, [] { QCoreApplication::exit(7); });
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_TRUE(finished);
}

// Until dictation lands: no language, no microphone, and a hold says so.
TEST(NoSpeechTest, NoLanguageAndNoMicrophone) {
  auto speech = makeNoSpeechService();
  EXPECT_TRUE(speech->supportedLocales().empty());
  EXPECT_FALSE(speech->recognizer("en_US"));
  EXPECT_FALSE(speech->defaultRecognizer());
  auto engine = makeNoAudioService()->makeEngine();
  engine->prepare();
  EXPECT_EQ(engine->start(), "No microphone found");
  EXPECT_FALSE(engine->isRunning());
  engine->inputNode().removeTap(0);

  uitest::TestPlatform platform;
  auto dictation = Dictation::create(platform);
  auto failure = dictation->start();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->dictationError, Dictation::DictationError::noRecognizer);
  EXPECT_EQ(failure->localizedDescription, "No speech model for this language");
}

}  // namespace
}  // namespace mv::desktop
