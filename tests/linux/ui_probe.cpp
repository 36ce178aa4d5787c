// murmurvane-ui-probe OUTPUT_DIR [--scale N]: shows the program's panels and its status menu on a private
// Xvfb, built by the core on the Linux desktop services, and saves a screenshot of each into
// OUTPUT_DIR (hud.png, hud-flash.png, palette.png, chooser.png, menu.png, and the same scene
// under a compositing manager as *-composited.png when xcompmgr is installed). With --scale N
// Qt draws at N times the size (QT_SCALE_FACTOR) on a screen N times as large. Exits 0 when
// every screenshot was written.
#include <QAction>
#include <QApplication>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/controller.h"
#include "platform/qt/qt_status_bar.h"
#include "platform/qt/qt_views.h"
#include "ui_test_platform.h"
#include "ui_xvfb.h"

namespace {

using namespace mv;
using namespace mv::uitest;

// A stand-in desktop: a wallpaper and a document window, so the panels are seen over content.
class Backdrop final : public QWidget {
 public:
  Backdrop() {
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_ShowWithoutActivating);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(rect().topLeft(), rect().bottomRight());
    sky.setColorAt(0, QColor(64, 112, 178));
    sky.setColorAt(0.55, QColor(150, 120, 190));
    sky.setColorAt(1, QColor(236, 160, 120));
    p.fillRect(rect(), sky);
    const QRect doc(120, 90, 760, 520);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(250, 250, 252));
    p.drawRoundedRect(doc, 10, 10);
    p.setBrush(QColor(232, 232, 236));
    p.drawRoundedRect(QRect(doc.left(), doc.top(), doc.width(), 34), 10, 10);
    p.fillRect(QRect(doc.left(), doc.top() + 24, doc.width(), 10), QColor(232, 232, 236));
    QFont f = font();
    f.setPixelSize(15);
    p.setFont(f);
    p.setPen(QColor(40, 40, 44));
    const char* lines[] = {"Meeting notes, Thursday", "", "The release goes out once the clipboard panel is",
                           "reviewed. Dictation works in every text field; the key", "palette covers Tab, arrows, undo and paste.",
                           "", "Next: shortcuts on the status menu."};
    int y = doc.top() + 70;
    for (const char* line : lines) {
      p.drawText(doc.left() + 36, y, QString::fromUtf8(line));
      y += 26;
    }
  }
};

// A speech service that recognizes nothing but offers models as the agent's does, one of them
// being downloaded: what the Speech model submenu looks like.
class ModelChoices final : public SpeechService {
 public:
  std::shared_ptr<SpeechRecognizer> recognizer(std::string_view) override { return nullptr; }
  std::shared_ptr<SpeechRecognizer> defaultRecognizer() override { return nullptr; }
  std::vector<std::string> supportedLocales() override { return {"en-US", "de", "fr", "es", "ja", "uk"}; }
  std::shared_ptr<RecognitionRequest> makeRequest() override { return nullptr; }
  bool alwaysOnDevice() const override { return true; }
  std::vector<SpeechModelChoice> modelChoices() override {
    return {{"pocketsphinx", "Built-in: pocketsphinx, US English, no download", false, true},
            {"openai/whisper-tiny", "Whisper tiny \xE2\x80\x94 151 MB, fastest, 99 languages, makes more mistakes", false, true},
            {"openai/whisper-base", "Whisper base \xE2\x80\x94 downloading 45 % of 290 MB (choose to stop)", false, true},
            {"openai/whisper-base.en", "Whisper base English \xE2\x80\x94 290 MB, fast and accurate, English (recommended)",
             true, true},
            {"openai/whisper-small", "Whisper small \xE2\x80\x94 967 MB download, most accurate, 99 languages, needs 4 cores",
             false, true}};
  }
};

bool screenshot(const std::string& path) {
  ClientResult r = runClient({"import", "-window", "root", path});
  if (r.exitCode != 0) std::fprintf(stderr, "ui-probe: screenshot %s failed: %s\n", path.c_str(), r.err.c_str());
  return r.exitCode == 0;
}

std::vector<ClipboardHistory::Entry> sampleEntries(TimePoint now) {
  auto entry = [&](const char* preview, double ageSeconds) {
    return ClipboardHistory::Entry{{}, preview, ClipKey(ClipKey::Kind::kText, makeBytes(preview)), now - ageSeconds};
  };
  return {entry("Let's meet at the caf\xC3\xA9 on Rue Saint-Honor\xC3\xA9 at noon, bring the printed drafts and the "
                "signed contracts for review",
                5),
          entry("https://example.org/releases/2024/notes.html", 140),
          entry("\xF0\x9F\x93\x84 budget-q3.xlsx, slides final.pdf", 600),
          entry("\xF0\x9F\x96\xBC Image", 1320)};
}

// One pass over every scene; `suffix` names the files of this pass.
bool shootScenes(TestPlatform& platform, const std::string& dir, const std::string& suffix, bool tray) {
  bool ok = true;
  auto controller = Controller::create(platform);
  controller->buildMenu();
  // xdotool moves in the screen's pixels, the panels go by Qt's scaled ones.
  const int scale = std::max(1, qEnvironmentVariableIntValue("QT_SCALE_FACTOR"));
  auto pointer = [scale](int x, int y) {
    runClient({"xdotool", "mousemove", std::to_string(x * scale), std::to_string(y * scale)});
  };

  pointer(420, 300);
  controller->hud->show("Listening\xE2\x80\xA6 the quick brown fox jumps over the lazy dog near the riverbank today");
  controller->hud->level(0.02f);
  spin(250);
  ok &= screenshot(dir + "/hud" + suffix + ".png");
  controller->hud->show(platform.words().speechUnavailable(), Color::systemOrange());
  spin(250);
  ok &= screenshot(dir + "/hud-flash" + suffix + ".png");
  controller->hud->hide();

  pointer(520, 330);
  controller->palette.show();
  // Shift armed, the second modifier (Control here) locked.
  controller->palette.oneShot = controller->palette.modifierViews[0].first;
  controller->palette.locked = controller->palette.modifierViews[1].first;
  controller->palette.refreshModifiers();
  spin(250);
  ok &= screenshot(dir + "/palette" + suffix + ".png");
  controller->palette.hide();

  pointer(560, 180);
  controller->chooser.show(sampleEntries(platform.clock().now()));
  spin(250);
  ok &= screenshot(dir + "/chooser" + suffix + ".png");
  controller->chooser.hide();

  // The menu with a submenu open: "Hold time" with the current choice checked, and "Speech
  // model" where the speech service offers models.
  for (const char* submenu : {"Hold time", "Speech model"}) {
    QMenu* menu = desktop::menuForItem(*controller->statusItem);
    if (!menu) {
      ok = false;
      break;
    }
    bool found = false;
    menu->popup(QPoint(880, 40));
    spin(300);
    for (QAction* action : menu->actions()) {
      if (action->menu() && action->text() == QString::fromUtf8(submenu)) {
        const QPoint at = menu->mapToGlobal(menu->actionGeometry(action).center());
        pointer(at.x(), at.y());  // Qt's pixels
        found = true;
      }
    }
    spin(600);
    if (found) {
      const std::string name = std::string(submenu) == "Hold time" ? "menu" : "menu-speech-model";
      ok &= screenshot(dir + "/" + name + suffix + ".png");
    }
    menu->hide();
    spin(100);
  }

  // The status icon in each state, in an XEmbed tray along the top edge.
  if (tray && controller->statusItem->hasButton()) {
    for (const char* symbol : {"mic", "mic.fill", "exclamationmark.triangle"}) {
      controller->setStatusIcon(symbol);
      spin(300);
      ok &= screenshot(dir + "/tray-" + symbol + suffix + ".png");
    }
  }
  spin(100);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool scaled = argc == 4 && std::string(argv[2]) == "--scale";
  if (argc != 2 && !scaled) {
    std::fprintf(stderr, "usage: murmurvane-ui-probe OUTPUT_DIR [--scale N]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int scale = scaled ? std::max(1, std::atoi(argv[3])) : 1;
  if (scale > 1) setenv("QT_SCALE_FACTOR", std::to_string(scale).c_str(), 1);
  Xvfb xvfb({}, std::to_string(1280 * scale) + "x" + std::to_string(800 * scale) + "x24");
  if (!xvfb.running()) {
    std::fprintf(stderr, "ui-probe: cannot start Xvfb\n");
    return 1;
  }
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  app.setQuitOnLastWindowClosed(false);

  Backdrop backdrop;
  backdrop.setGeometry(0, 0, 1280, 800);
  backdrop.show();
  spin(200);

  bool ok;
  {
    BackgroundClient tray({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                           "--tint", "0x2b2b30", "--transparent", "true", "--alpha", "0", "--SetDockType", "true"});
    spin(800);
    TestPlatform platform;
    platform.setSpeech(std::make_unique<ModelChoices>());
    ok = shootScenes(platform, dir, "", tray.started());
    BackgroundClient compositor({"xcompmgr", "-c"});
    if (compositor.started()) {
      spin(700);
      ok &= shootScenes(platform, dir, "-composited", tray.started());
    }
  }
  spin(100);
  std::printf("ui-probe: screenshots %s in %s\n", ok ? "written" : "incomplete", dir.c_str());
  return ok ? 0 : 1;
}
