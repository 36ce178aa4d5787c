#include "platform/linux/qt_system.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QSaveFile>
#include <QString>
#include <QUrl>
#include <cstdlib>

namespace mv::desktop {

namespace {

QString dataHome() {
  const QString xdg = qEnvironmentVariable("XDG_DATA_HOME");
  if (xdg.startsWith(QLatin1Char('/'))) return xdg;
  return QDir::homePath() + QStringLiteral("/.local/share");
}

// Writes the page unless the same text is there already; false when it cannot.
bool writePage(const QString& path, const QByteArray& page) {
  QFile existing(path);
  if (existing.open(QIODevice::ReadOnly) && existing.readAll() == page) return true;
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
  QSaveFile out(path);
  if (!out.open(QIODevice::WriteOnly)) return false;
  out.write(page);
  return out.commit();
}

class QtWorkspace final : public Workspace {
 public:
  bool openURL(std::string_view url) override {
    const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme().isEmpty()) return false;
    return QDesktopServices::openUrl(parsed);
  }

  // The page is written where the user's data lives (the temporary directory when that is not
  // writable) and refreshed when the program's copy changed; empty when it cannot be written.
  std::string accessibilitySettingsURL() override {
    const QByteArray page = QByteArray::fromStdString(inputAccessPage());
    for (const QString& dir : {dataHome() + QStringLiteral("/murmurvane"), QDir::tempPath() + QStringLiteral("/murmurvane")}) {
      const QString path = dir + QStringLiteral("/input-access.html");
      if (writePage(path, page)) return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded).toStdString();
    }
    return {};
  }
};

class QtApplication final : public Application {
 public:
  void terminate() override {
    if (QCoreApplication* app = QCoreApplication::instance()) {
      QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
    }
  }
};

}  // namespace

std::unique_ptr<Workspace> makeQtWorkspace() { return std::make_unique<QtWorkspace>(); }
std::unique_ptr<Application> makeQtApplication() { return std::make_unique<QtApplication>(); }

}  // namespace mv::desktop
