/*
 * Hands URLs to the desktop, locates shipped help pages and ends the event loop; the settings URL
 * is a help page's path turned into a file URL that openURL() accepts.
 */
#include "platform/qt/qt_system.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QString>
#include <QUrl>
#include <cstdlib>

namespace mv::desktop {

namespace {

class QtWorkspace final : public Workspace {
 public:
  bool openURL(std::string_view url) override {
    const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
    // A bare "page.html" parses as a valid relative URL, so the scheme is checked separately.
    if (!parsed.isValid() || parsed.scheme().isEmpty()) return false;
    return QDesktopServices::openUrl(parsed);
  }

  std::string accessibilitySettingsURL() override {
    const std::string page = helpPage("input-access.html");
    // Full encoding turns a space in the path into %20, which strict parsing needs.
    return page.empty() ? std::string() : QUrl::fromLocalFile(QString::fromStdString(page)).toString(QUrl::FullyEncoded).toStdString();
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

std::string helpPage(const std::string& name) {
  const QDir here(QCoreApplication::applicationDirPath());
  const QFileInfo page(here.filePath(QStringLiteral("../share/doc/murmurvane/") + QString::fromStdString(name)));
  // From /usr/bin the page is sought in /usr/share/doc/murmurvane; the canonical path drops the
  // ".." and resolves symlinks.
  return page.isFile() ? page.canonicalFilePath().toStdString() : std::string();
}

std::unique_ptr<Workspace> makeQtWorkspace() { return std::make_unique<QtWorkspace>(); }
std::unique_ptr<Application> makeQtApplication() { return std::make_unique<QtApplication>(); }

}  // namespace mv::desktop
