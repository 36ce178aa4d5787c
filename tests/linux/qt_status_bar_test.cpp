// The status item: the Qt menu built from the core's model, the tray hosts, the icons.
#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "platform/qt/qt_status_bar.h"
#include "ui_xvfb.h"

namespace mv::desktop {
namespace {

using uitest::spin;
using uitest::waitUntil;

// How many of an icon's pixels stand out from a panel of that colour once drawn over it.
int contrastingPixels(const QImage& icon, QColor panel) {
  QImage over(icon.size(), QImage::Format_ARGB32);
  over.fill(panel);
  QPainter(&over).drawImage(0, 0, icon);
  int contrasting = 0;
  for (int y = 0; y < over.height(); ++y) {
    for (int x = 0; x < over.width(); ++x) {
      if (std::abs(qGray(over.pixel(x, y)) - qGray(panel.rgb())) > 90) ++contrasting;
    }
  }
  return contrasting;
}

QImage image22(const QIcon& icon) {
  return icon.pixmap(QSize(22, 22), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
}

const QColor kPanels[] = {QColor(Qt::white), QColor(40, 40, 40), QColor(Qt::black)};

MenuItem entry(std::string title, std::vector<const MenuItem*>* senders = nullptr) {
  MenuItem item;
  item.title = std::move(title);
  if (senders) item.action = [senders](const MenuItem& sender) { senders->push_back(&sender); };
  return item;
}

// Every property of the model shows in the Qt menu but its key equivalents, and choosing an
// entry calls its action with that entry as the sender.
TEST(QtStatusBarTest, TheMenuMirrorsTheModel) {
  auto bar = makeQtStatusBar();
  auto item = bar->statusItem(StatusBar::kSquareLength);
  std::vector<const MenuItem*> senders;

  auto model = std::make_shared<Menu>();
  MenuItem note = entry("Hold the wheel & talk");
  note.enabled = false;
  model->items.push_back(note);
  MenuItem on = entry("Sounds", &senders);
  on.checked = true;
  model->items.push_back(on);
  model->items.push_back(MenuItem::separatorItem());
  auto delays = std::make_shared<Menu>();
  MenuItem fast = entry("0.25s", &senders);
  fast.representedObject = 0.25;
  delays->items.push_back(fast);
  MenuItem chosen = entry("0.35s", &senders);
  chosen.checked = true;
  delays->items.push_back(chosen);
  MenuItem hold = entry("Hold time");
  hold.submenu = delays;
  model->items.push_back(hold);
  MenuItem none = entry("Language");
  none.submenu = std::make_shared<Menu>();
  model->items.push_back(none);
  MenuItem quit = entry("Quit", &senders);
  quit.keyEquivalent = "q";
  model->items.push_back(quit);
  MenuItem shifted = entry("Shifted", &senders);
  shifted.keyEquivalent = "Q";
  model->items.push_back(shifted);
  item->setMenu(model);

  QMenu* menu = menuForItem(*item);
  ASSERT_TRUE(menu);
  const QList<QAction*> actions = menu->actions();
  ASSERT_EQ(actions.size(), 7);
  EXPECT_EQ(actions[0]->text(), QStringLiteral("Hold the wheel && talk"));
  EXPECT_FALSE(actions[0]->isEnabled());
  EXPECT_TRUE(actions[1]->isCheckable() && actions[1]->isChecked());
  EXPECT_TRUE(actions[2]->isSeparator());
  ASSERT_TRUE(actions[3]->menu());
  EXPECT_EQ(actions[3]->text(), QStringLiteral("Hold time"));
  QMenu* sub = actions[3]->menu();
  ASSERT_EQ(sub->actions().size(), 2);
  EXPECT_FALSE(sub->actions()[0]->isChecked());
  EXPECT_TRUE(sub->actions()[1]->isChecked());
  EXPECT_FALSE(actions[4]->isEnabled()) << "an empty submenu shows greyed out";
  // No shortcut is shown that could never fire.
  EXPECT_TRUE(actions[5]->shortcut().isEmpty());
  EXPECT_TRUE(actions[6]->shortcut().isEmpty());

  sub->actions()[0]->trigger();
  actions[5]->trigger();
  ASSERT_EQ(senders.size(), 2u);
  EXPECT_EQ(senders[0]->title, "0.25s");
  EXPECT_EQ(std::get<double>(senders[0]->representedObject), 0.25);
  EXPECT_EQ(senders[1]->title, "Quit");
}

// setMenu replaces the whole menu, also from inside one of the old menu's actions.
TEST(QtStatusBarTest, AnActionMayReplaceTheMenuItCameFrom) {
  auto bar = makeQtStatusBar();
  std::shared_ptr<StatusItem> item = bar->statusItem(StatusBar::kSquareLength);
  std::string seenTitle;
  auto first = std::make_shared<Menu>();
  MenuItem rebuild;
  rebuild.title = "Enabled";
  rebuild.action = [&](const MenuItem& sender) {
    auto second = std::make_shared<Menu>();
    second->items.push_back(entry("Rebuilt"));
    item->setMenu(second);
    seenTitle = sender.title;  // the sender outlives the replacement
  };
  first->items.push_back(rebuild);
  item->setMenu(first);
  QPointer<QMenu> old = menuForItem(*item);
  ASSERT_TRUE(old);
  old->actions().front()->trigger();
  EXPECT_EQ(seenTitle, "Enabled");
  ASSERT_TRUE(menuForItem(*item));
  EXPECT_EQ(menuForItem(*item)->actions().front()->text(), QStringLiteral("Rebuilt"));
  EXPECT_TRUE(waitUntil([&] { return old.isNull(); })) << "the replaced menu is freed";
}

// Without any tray host the item says so once and takes its calls: it keeps its image current
// for a host that starts later.
TEST(QtStatusBarTest, WithoutATrayHostTheItemSaysSoAndKeepsWorking) {
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  auto bar = makeQtStatusBar();
  testing::internal::CaptureStderr();
  auto item = bar->statusItem(StatusBar::kSquareLength);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("no system tray"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_TRUE(item->hasButton());
  item->setImage("mic.fill", "Murmurvane");
  item->setMenu(std::make_shared<Menu>());
  EXPECT_TRUE(menuForItem(*item));
}

// A session bus of the test's own, at DBUS_SESSION_BUS_ADDRESS for as long as it lives, with a
// StatusNotifierWatcher of the test's own on it (sni_watcher.py, with `watcherArguments`) once
// startWatcher is called. Qt connects to the session bus once per process and chooses the tray's
// protocol at the first tray icon, so the tests that use it need a process of their own, as
// CTest runs each test.
class SessionBus {
 public:
  SessionBus() {
    address_ = "unix:path=" + dir_.filePath("bus").toStdString();
    daemon_ = std::make_unique<uitest::BackgroundClient>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_});
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    ready_ = daemon_->started() && waitUntil([&] { return QFile::exists(dir_.filePath("bus")); }, 10000);
  }
  ~SessionBus() {
    watcher_.reset();
    daemon_.reset();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  bool ready() const { return ready_; }
  void startWatcher(std::vector<std::string> watcherArguments = {}) {
    std::vector<std::string> command{MURMURVANE_SYSTEM_PYTHON, SNI_WATCHER_PATH};
    command.insert(command.end(), watcherArguments.begin(), watcherArguments.end());
    watcher_ = std::make_unique<uitest::BackgroundClient>(command);
  }
  // What a host sees (sni_probe.py): the registered items, each with its properties and menu.
  QJsonObject probe() const {
    const uitest::ClientResult r = uitest::runClient({MURMURVANE_SYSTEM_PYTHON, SNI_PROBE_PATH});
    return QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object();
  }
  // The first registered item, once there is one (waiting up to `timeoutMs`); empty otherwise.
  QJsonObject waitForItem(int timeoutMs = 15000) const {
    QJsonObject item;
    waitUntil([&] {
      const QJsonObject seen = probe();
      const QJsonArray items = seen.value("items").toArray();
      if (items.isEmpty()) return false;
      item = seen.value("item").toObject().value(items.first().toString()).toObject();
      return true;
    }, timeoutMs);
    return item;
  }

 private:
  QTemporaryDir dir_;
  std::string address_;
  std::unique_ptr<uitest::BackgroundClient> daemon_;
  std::unique_ptr<uitest::BackgroundClient> watcher_;
  bool ready_ = false;
};

std::shared_ptr<Menu> settingsMenu() {
  auto model = std::make_shared<Menu>();
  MenuItem on = entry("Sounds");
  on.checked = true;
  model->items.push_back(on);
  model->items.push_back(MenuItem::separatorItem());
  auto delays = std::make_shared<Menu>();
  delays->items.push_back(entry("0.25s"));
  MenuItem chosen = entry("0.35s");
  chosen.checked = true;
  delays->items.push_back(chosen);
  MenuItem hold = entry("Hold time");
  hold.submenu = delays;
  model->items.push_back(hold);
  model->items.push_back(entry("Quit & leave"));
  return model;
}

QStringList strings(const QJsonValue& list) {
  QStringList out;
  for (const QJsonValue& v : list.toArray()) out << v.toString();
  return out;
}

// A StatusNotifierItem host finds the item over D-Bus: the drawn icon's images, the tooltip,
// and the whole menu exported as com.canonical.dbusmenu, each kept current. `hostFirst`: the
// host runs before the item is made; else it starts after it (its watcher first, the host a
// moment later, as a panel starting after its desktop's watcher), and until then the one line
// says that no tray runs and where the settings are.
void checkStatusNotifierHost(bool hostFirst) {
  static bool busUsed = false;
  if (busUsed) GTEST_SKIP() << "needs a process of its own, as CTest gives each test";
  busUsed = true;
  {
    const struct {
      bool hostFirst;
      std::vector<std::string> watcherArguments;
    } c{hostFirst, hostFirst ? std::vector<std::string>{} : std::vector<std::string>{"--host-later", "1"}};
    SessionBus bus;
    ASSERT_TRUE(bus.ready()) << "cannot start dbus-daemon (Debian package dbus-daemon)";
    if (c.hostFirst) {
      bus.startWatcher(c.watcherArguments);
      ASSERT_TRUE(waitUntil([&] { return bus.probe().contains("items"); }, 10000))
          << "the test's watcher did not start (it needs python3-gi)";
    }
    auto bar = makeQtStatusBar();
    testing::internal::CaptureStderr();
    auto item = bar->statusItem(StatusBar::kSquareLength);
    // The watcher is asked without waiting: the bus's answer (it runs, or it does not) comes
    // at once.
    waitUntil([] { return false; }, 300);
    const std::string err = testing::internal::GetCapturedStderr();
    item->setImage("mic.fill", "Murmurvane: listening");
    item->setMenu(settingsMenu());
    if (c.hostFirst) {
      EXPECT_EQ(err, "") << "a host runs";
    } else {
      EXPECT_NE(err.find("no system tray"), std::string::npos) << err;
      EXPECT_NE(err.find("/murmurvane/murmurvane.ini"), std::string::npos) << err;
      EXPECT_NE(err.find("murmurvane --help"), std::string::npos) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      bus.startWatcher(c.watcherArguments);
    }
    const QJsonObject shown = bus.waitForItem();
    ASSERT_FALSE(shown.isEmpty()) << "no item registered with the watcher";
    EXPECT_EQ(shown.value("Id").toString(), QCoreApplication::applicationName());
    EXPECT_EQ(shown.value("Status").toString(), QStringLiteral("Active"));
    EXPECT_EQ(shown.value("ToolTip").toString(), QStringLiteral("Murmurvane: listening"));
    // The drawn icon goes as images: one a panel's size, with the glyph on it.
    bool glyph22 = false;
    for (const QJsonValue& image : shown.value("IconPixmap").toArray()) {
      const QJsonArray a = image.toArray();
      if (a[0].toInt() == 22 && a[1].toInt() == 22 && a[2].toInt() > 22 * 22 / 10) glyph22 = true;
    }
    EXPECT_TRUE(glyph22) << QJsonDocument(shown).toJson().toStdString();
    EXPECT_EQ(strings(shown.value("menu")),
              (QStringList{"Sounds [on]", "-", "Hold time", "Hold time > 0.25s", "Hold time > 0.35s [on]", "Quit & leave"}));

    // A new menu and symbol reach the host as they change.
    auto next = std::make_shared<Menu>();
    next->items.push_back(entry("Enabled"));
    item->setMenu(next);
    item->setImage("exclamationmark.triangle", "");
    EXPECT_TRUE(waitUntil([&] {
      const QJsonObject now = bus.waitForItem();
      return strings(now.value("menu")) == QStringList{"Enabled"} && now.value("ToolTip").toString() == "Murmurvane";
    }, 10000)) << QJsonDocument(bus.waitForItem()).toJson().toStdString();
  }
}

TEST(QtStatusBarTest, AStatusNotifierHostShowsTheItemWithItsIconAndMenu) { checkStatusNotifierHost(true); }

TEST(QtStatusBarTest, AStatusNotifierHostStartingLaterGetsTheItem) { checkStatusNotifierHost(false); }

// An XEmbed tray (trayer) shows the icon.
TEST(QtStatusBarTest, AnXEmbedTrayShowsTheIcon) {
  uitest::BackgroundClient tray({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request"});
  ASSERT_TRUE(tray.started()) << "trayer (Debian package trayer) is needed";
  ASSERT_TRUE(waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));
  auto bar = makeQtStatusBar();
  auto item = bar->statusItem(StatusBar::kSquareLength);
  EXPECT_TRUE(item->hasButton());
  item->setImage("mic", "Murmurvane");
  // Embedded, the icon is a visible window of ours inside the tray's.
  EXPECT_TRUE(waitUntil([] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->isVisible() && w->width() > 0 && w->height() > 0) return true;
    }
    return false;
  }, 5000));
}

// Each symbol stands out from a light and from a dark panel, and the three differ.
TEST(QtStatusBarTest, IconsAreReadableOnLightAndDarkPanels) {
  std::vector<QImage> drawn;
  for (const char* symbol : {"mic", "mic.fill", "exclamationmark.triangle"}) {
    SCOPED_TRACE(symbol);
    const QImage icon = image22(statusSymbolIcon(symbol));
    ASSERT_EQ(icon.size(), QSize(22, 22));
    for (QColor panel : kPanels) {
      EXPECT_GT(contrastingPixels(icon, panel), 22 * 22 / 10) << "on " << panel.name().toStdString();
    }
    drawn.push_back(icon);
  }
  EXPECT_NE(drawn[0], drawn[1]);
  EXPECT_NE(drawn[1], drawn[2]);
  EXPECT_EQ(image22(statusSymbolIcon("no.such.symbol")), drawn[0]);
}

// An icon theme of the test's own, the only one Qt looks in while it lives: named by its folder,
// holding the agent's installed symbolic microphone under each of the names given.
class PrivateIconTheme {
 public:
  PrivateIconTheme(const QString& name, const std::vector<std::string>& icons)
      : searchPaths_(QIcon::themeSearchPaths()), themeName_(QIcon::themeName()) {
    const QString apps = dir_.filePath(name + "/symbolic/apps");
    QDir().mkpath(apps);
    std::ofstream(dir_.filePath(name + "/index.theme").toStdString())
        << "[Icon Theme]\nName=" << name.toStdString() << "\nDirectories=symbolic/apps\n\n"
        << "[symbolic/apps]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\n";
    for (const std::string& icon : icons) {
      QFile::copy(QStringLiteral(MURMURVANE_ICON_DIR "/org.murmurvane.murmurvane-symbolic.svg"),
                  apps + "/" + QString::fromStdString(icon) + ".svg");
    }
    QIcon::setThemeSearchPaths({dir_.path()});
    QIcon::setThemeName(name);
  }
  ~PrivateIconTheme() {
    QIcon::setThemeSearchPaths(searchPaths_);
    QIcon::setThemeName(themeName_);
  }
  PrivateIconTheme(const PrivateIconTheme&) = delete;
  PrivateIconTheme& operator=(const PrivateIconTheme&) = delete;

 private:
  QTemporaryDir dir_;
  QStringList searchPaths_;
  QString themeName_;
};

// The tray shows the theme's icon for each symbol where the theme has one, drawn to read on light
// and dark panels alike, and the three apart even where the theme draws them alike (here all
// three are the same microphone); where it has none, the painted symbol.
TEST(QtStatusBarTest, TheTrayShowsTheThemesIconsOverThePaintedOnes) {
  struct Case {
    const char* symbol;
    const char* themeName;
  };
  const Case cases[] = {
      {"mic", "org.murmurvane.murmurvane-symbolic"},
      {"mic.fill", "microphone-sensitivity-high-symbolic"},
      {"exclamationmark.triangle", "dialog-warning-symbolic"},
  };
  {
    PrivateIconTheme themed("murmurvane-test-full", {cases[0].themeName, cases[1].themeName, cases[2].themeName});
    std::vector<QImage> shownAll;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.symbol);
      ASSERT_FALSE(QIcon::fromTheme(c.themeName).isNull()) << "the test's theme serves " << c.themeName;
      const QImage shown = image22(statusIcon(c.symbol));
      EXPECT_NE(shown, image22(statusSymbolIcon(c.symbol))) << "the theme's icon, not the painted one";
      for (QColor panel : kPanels) {
        EXPECT_GT(contrastingPixels(shown, panel), 22 * 22 / 10) << "on " << panel.name().toStdString();
      }
      shownAll.push_back(shown);
    }
    EXPECT_NE(shownAll[0], shownAll[1]) << "a recording shows apart from the idle microphone";
  }
  PrivateIconTheme empty("murmurvane-test-empty", {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol);
    EXPECT_EQ(image22(statusIcon(c.symbol)), image22(statusSymbolIcon(c.symbol)));
  }
}

}  // namespace
}  // namespace mv::desktop
