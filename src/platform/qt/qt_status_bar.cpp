// The status item: a QSystemTrayIcon whose context menu mirrors the core's Menu model. Qt
// speaks StatusNotifierItem over D-Bus when a host is registered, exporting the menu as
// com.canonical.dbusmenu, and falls back to an XEmbed tray icon otherwise.
#include <QAbstractNativeEventFilter>
#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <X11/Xlib.h>
#include <xcb/xcb.h>
#include <functional>
#include <memory>
#include <string>

#include "platform/qt/qt_color.h"
#include "platform/qt/qt_status_bar.h"
#include "platform/linux/stderr_lines.h"
#include "platform/qt/qt_defaults.h"

namespace mv::desktop {

namespace {

// A halo under every glyph keeps it readable on light and dark panels alike.
const QColor kGlyph(245, 245, 245);
const QColor kHalo(0, 0, 0, 150);

void strokeWithHalo(QPainter& p, const QPainterPath& path, double width) {
  p.strokePath(path, QPen(kHalo, width + 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.strokePath(path, QPen(kGlyph, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
}

// The microphone on a 24-unit grid: capsule, cradle, stem and foot. Recording fills the
// capsule in red.
void paintMicrophone(QPainter& p, bool filled) {
  QPainterPath capsule;
  capsule.addRoundedRect(QRectF(8.5, 2.5, 7, 12), 3.5, 3.5);
  QPainterPath stand;
  stand.moveTo(5.5, 10.5);
  stand.arcTo(QRectF(5.5, 4.5, 13, 13), 180, 180);
  stand.moveTo(12, 17.5);
  stand.lineTo(12, 21);
  stand.moveTo(8.5, 21);
  stand.lineTo(15.5, 21);
  strokeWithHalo(p, stand, 1.8);
  if (filled) {
    p.strokePath(capsule, QPen(kHalo, 4.0));
    p.fillPath(capsule, toQColor(Color::systemRed()));
    p.strokePath(capsule, QPen(kGlyph, 1.6));
  } else {
    strokeWithHalo(p, capsule, 1.8);
  }
}

void paintWarning(QPainter& p) {
  QPainterPath triangle;
  triangle.moveTo(12, 2.5);
  triangle.lineTo(22, 20.5);
  triangle.lineTo(2, 20.5);
  triangle.closeSubpath();
  p.strokePath(triangle, QPen(kHalo, 3.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.fillPath(triangle, toQColor(Color::systemYellow()));
  QPainterPath mark;
  mark.moveTo(12, 8);
  mark.lineTo(12, 14);
  p.strokePath(mark, QPen(QColor(30, 30, 30), 2.4, Qt::SolidLine, Qt::RoundCap));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(30, 30, 30));
  p.drawEllipse(QPointF(12, 17.3), 1.35, 1.35);
}

constexpr int kSizes[] = {16, 22, 24, 32, 48, 64};

// The symbol drawn at the sizes trays ask for; an unknown name draws the plain microphone.
QIcon symbolIcon(const std::string& name) {
  QIcon icon;
  for (int size : kSizes) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 24.0, size / 24.0);
    if (name == "exclamationmark.triangle") {
      paintWarning(p);
    } else {
      paintMicrophone(p, name == "mic.fill");
    }
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

// The icon theme's name for a symbol: the agent's own microphone when idle, the standard names
// for a recording and for trouble.
QString themeName(const std::string& symbol) {
  if (symbol == "mic.fill") return QStringLiteral("microphone-sensitivity-high-symbolic");
  if (symbol == "exclamationmark.triangle") return QStringLiteral("dialog-warning-symbolic");
  return QStringLiteral("org.murmurvane.murmurvane-symbolic");
}

QImage tinted(const QImage& mask, const QColor& color) {
  QImage out = mask;
  QPainter p(&out);
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(out.rect(), color);
  return out;
}

// A symbolic icon is a shape in the theme's text colour, which a tray that shows it as it is
// shows dark on a dark panel. Drawn as the painted symbols are, a light glyph on a dark halo,
// it reads on any panel. Themes draw a recording's microphone much like the idle one, so a
// recording adds a red dot.
QIcon glyphWithHalo(const QIcon& shape, bool recording) {
  QIcon icon;
  for (int size : kSizes) {
    const QImage mask =
        shape.pixmap(QSize(size, size), 1.0).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QImage spread(mask.size(), QImage::Format_ARGB32_Premultiplied);
    spread.fill(Qt::transparent);
    {
      QPainter p(&spread);
      for (int dx = -1; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy) p.drawImage(dx, dy, mask);
      }
    }
    QPixmap pixmap(mask.size());
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.drawImage(0, 0, tinted(spread, kHalo));
    p.drawImage(0, 0, tinted(mask, kGlyph));
    if (recording) {
      p.setRenderHint(QPainter::Antialiasing);
      p.scale(mask.width() / 24.0, mask.height() / 24.0);
      p.setPen(QPen(kHalo, 1.2));
      p.setBrush(toQColor(Color::systemRed()));
      p.drawEllipse(QPointF(18.5, 18.5), 4.6, 4.6);
      p.setPen(QPen(kGlyph, 1.4));
      p.drawEllipse(QPointF(18.5, 18.5), 3.6, 3.6);
    }
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

// The theme's icon where the theme has one, so that themes can replace the symbols; else the
// painted symbol.
QIcon trayIcon(const std::string& symbol) {
  const QIcon icon = QIcon::fromTheme(themeName(symbol), symbolIcon(symbol));
  return icon.name().endsWith(QLatin1String("-symbolic")) ? glyphWithHalo(icon, symbol == "mic.fill") : icon;
}

// Qt reads '&' as a mnemonic marker; a title shows it literally.
QString menuText(const std::string& title) {
  return QString::fromStdString(title).replace(QLatin1Char('&'), QLatin1String("&&"));
}

void fill(QMenu& qmenu, const Menu& menu) {
  for (const MenuItem& item : menu.items) {
    if (item.separator) {
      qmenu.addSeparator();
      continue;
    }
    if (item.submenu) {
      QMenu* sub = qmenu.addMenu(menuText(item.title));
      // An empty submenu would open as an empty box: it shows greyed out instead.
      sub->setEnabled(item.enabled && !item.submenu->items.empty());
      fill(*sub, *item.submenu);
      continue;
    }
    QAction* action = qmenu.addAction(menuText(item.title));
    action->setEnabled(item.enabled);
    if (item.checked) {
      action->setCheckable(true);
      action->setChecked(true);
    }
    // Key equivalents are not shown: the program never has the keyboard focus, so a tray
    // menu's shortcut would never fire.
    if (item.action) {
      // The copy lives as long as the action, so the sender stays valid even when the action
      // replaces the whole menu (the old one is deleted only after the event loop turns).
      QObject::connect(action, &QAction::triggered, action, [entry = item] { entry.action(entry); });
    }
  }
}

// Whether a tray host runs now. Qt's tray icon chooses its protocol once per process, when
// the first icon is made: StatusNotifierItem when a host is registered with the session bus's
// watcher at that moment, the XEmbed tray for good otherwise. So the item makes its icon only
// once a host of either kind runs, and until then watches for one: the watcher's name and its
// StatusNotifierHostRegistered signal on the bus, the MANAGER message an XEmbed tray sends when
// it takes the screen's tray selection.
const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");

// A watcher (a panel's process) may hang while the bus itself answers.
constexpr int kWatcherTimeoutMs = 1000;

// Asks the watcher whether a host is registered, without waiting on the main thread: `answer`
// gets the reply there once it comes, false when the watcher is not running (the bus says so
// at once) or has not answered within kWatcherTimeoutMs, and nothing once `context` is gone.
// False, without a call, when there is no session bus.
bool askStatusNotifierHost(QObject* context, std::function<void(bool)> answer) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage get = QDBusMessage::createMethodCall(kWatcher, kWatcherPath,
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << kWatcher << QStringLiteral("IsStatusNotifierHostRegistered");
  get.setAutoStartService(false);
  auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(get, kWatcherTimeoutMs), context);
  QObject::connect(pending, &QDBusPendingCallWatcher::finished, context, [pending, answer = std::move(answer)] {
    const QDBusPendingReply<QDBusVariant> reply = *pending;
    pending->deleteLater();
    answer(!reply.isError() && reply.value().variant().toBool());
  });
  return true;
}

::Display* x11Display() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->display() : nullptr;
}

bool xembedTrayRunning() {
  ::Display* display = x11Display();
  if (!display) return false;
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
  return XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False)) != None;
}

// Calls `check` once the event loop turns after a tray host may have started.
class TrayHostWatch final : public QAbstractNativeEventFilter {
 public:
  explicit TrayHostWatch(std::function<void()> check) {
    recheck_.setSingleShot(true);
    recheck_.setInterval(0);
    QObject::connect(&recheck_, &QTimer::timeout, &recheck_, std::move(check));
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
      watcher_ = std::make_unique<QDBusServiceWatcher>(kWatcher, bus, QDBusServiceWatcher::WatchForRegistration);
      QObject::connect(watcher_.get(), &QDBusServiceWatcher::serviceRegistered, &recheck_, [this] { recheck_.start(); });
      // The signal, without arguments, goes straight to the timer's start().
      bus.connect(kWatcher, kWatcherPath, kWatcher, QStringLiteral("StatusNotifierHostRegistered"), &recheck_,
                  SLOT(start()));
    }
    if (::Display* display = x11Display()) {
      manager_ = XInternAtom(display, "MANAGER", False);
      // The tray sends MANAGER to the root window with StructureNotify; Qt's own selection
      // on the root window stays as it is.
      XWindowAttributes root{};
      if (XGetWindowAttributes(display, DefaultRootWindow(display), &root)) {
        XSelectInput(display, DefaultRootWindow(display), root.your_event_mask | StructureNotifyMask);
        XFlush(display);
      }
      QCoreApplication::instance()->installNativeEventFilter(this);
    }
  }
  ~TrayHostWatch() override {
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
    QDBusConnection::sessionBus().disconnect(kWatcher, kWatcherPath, kWatcher,
                                             QStringLiteral("StatusNotifierHostRegistered"), &recheck_, SLOT(start()));
  }
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
    if (eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE &&
        static_cast<const xcb_client_message_event_t*>(message)->type == manager_) {
      recheck_.start();
    }
    return false;
  }

 private:
  QTimer recheck_;
  std::unique_ptr<QDBusServiceWatcher> watcher_;
  unsigned long manager_ = None;
};

class QtStatusItem final : public StatusItem {
 public:
  QtStatusItem() : icon_(trayIcon("mic")), toolTip_(QStringLiteral("Murmurvane")) {
    if (xembedTrayRunning()) {
      makeTray();
      return;
    }
    // Watching from the start, so that a host that comes while the watcher is asked is seen.
    watch_ = std::make_unique<TrayHostWatch>([this] { check(false); });
    check(true);
  }
  ~QtStatusItem() override {
    watch_.reset();
    if (menu_) menu_->deleteLater();
    if (tray_) {
      tray_->hide();
      tray_->deleteLater();
    }
  }
  QtStatusItem(const QtStatusItem&) = delete;
  QtStatusItem& operator=(const QtStatusItem&) = delete;

  // The item always keeps the current symbol and menu, so a tray host that starts later shows
  // the right ones.
  bool hasButton() const override { return true; }

  void setImage(const std::string& symbolName, const std::string& accessibilityDescription) override {
    icon_ = trayIcon(symbolName);
    toolTip_ = QString::fromStdString(accessibilityDescription.empty() ? "Murmurvane" : accessibilityDescription);
    if (!tray_) return;
    tray_->setIcon(icon_);
    tray_->setToolTip(toolTip_);
  }

  void setMenu(std::shared_ptr<Menu> menu) override {
    model_ = menu ? std::move(menu) : std::make_shared<Menu>();
    auto* fresh = new QMenu();
    fill(*fresh, *model_);
    if (tray_) tray_->setContextMenu(fresh);
    // The old menu may be the one whose action is running now.
    if (menu_) {
      menu_->hide();
      menu_->deleteLater();
    }
    menu_ = fresh;
  }

  QMenu* menu() const { return menu_; }

 private:
  // Makes the icon once a host of either kind runs; the first time none does, says so.
  void check(bool first) {
    if (tray_) return;
    if (xembedTrayRunning()) {
      makeTray();
      return;
    }
    auto answered = [this, first](bool host) {
      if (tray_) return;
      if (host) {
        makeTray();
      } else if (first) {
        linux_platform::say("no system tray is running; the status menu stays hidden until one starts (settings: " +
                            linux_platform::defaultSettingsPath() + ", options: murmurvane --help)");
      }
    };
    if (!askStatusNotifierHost(&answers_, answered)) answered(false);
  }

  void makeTray() {
    tray_ = new QSystemTrayIcon();
    tray_->setIcon(icon_);
    tray_->setToolTip(toolTip_);
    if (menu_) tray_->setContextMenu(menu_);
    // A left click opens the menu too, as on a status bar.
    QObject::connect(tray_, &QSystemTrayIcon::activated, tray_, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger && menu_) menu_->popup(QCursor::pos());
    });
    tray_->show();
    // The watch may be what called: it goes once the event loop turns.
    if (watch_) QTimer::singleShot(0, [watch = watch_.release()] { delete watch; });
  }

  QPointer<QSystemTrayIcon> tray_;
  QPointer<QMenu> menu_;
  std::shared_ptr<Menu> model_;
  QIcon icon_;
  QString toolTip_;
  QObject answers_;  // the watcher's answers go with the item
  std::unique_ptr<TrayHostWatch> watch_;
};

class QtStatusBar final : public StatusBar {
 public:
  std::shared_ptr<StatusItem> statusItem(double) override { return std::make_shared<QtStatusItem>(); }
};

}  // namespace

std::unique_ptr<StatusBar> makeQtStatusBar() { return std::make_unique<QtStatusBar>(); }

QIcon statusSymbolIcon(const std::string& symbolName) { return symbolIcon(symbolName); }

QIcon statusIcon(const std::string& symbolName) { return trayIcon(symbolName); }

QMenu* menuForItem(const StatusItem& item) {
  const auto* i = dynamic_cast<const QtStatusItem*>(&item);
  return i ? i->menu() : nullptr;
}

}  // namespace mv::desktop
