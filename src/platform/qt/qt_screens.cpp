/*
 * Answers screen and pointer queries from Qt, passing each result through screenFromDesktop with a
 * layout built from the primary screen. The layout is read afresh on every call, so no geometry is
 * cached between queries.
 */
#include "platform/qt/qt_screens.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include "platform/linux/linux_coordinates.h"

namespace mv::linux_platform {

namespace {

Rect desktopRect(const QRect& r) {
  return Rect{{static_cast<double>(r.x()), static_cast<double>(r.y())},
              {static_cast<double>(r.width()), static_cast<double>(r.height())}};
}

Screen toScreen(const DesktopLayout& layout, const QScreen& screen) {
  // The second rectangle leaves out what the desktop reserves, such as panels and docks, where the
  // platform reports it.
  return Screen{screenFromDesktop(layout, desktopRect(screen.geometry())),
                screenFromDesktop(layout, desktopRect(screen.availableGeometry()))};
}

class QtScreens final : public Screens {
 public:
  std::vector<Screen> screens() override {
    std::vector<Screen> out;
    const QScreen* primary = QGuiApplication::primaryScreen();
    if (!primary) return out;
    const DesktopLayout layout = currentDesktopLayout();
    out.push_back(toScreen(layout, *primary));
    for (const QScreen* screen : QGuiApplication::screens()) {
      // The primary is already at the front; comparing pointers keeps it from being listed twice.
      if (screen != primary) out.push_back(toScreen(layout, *screen));
    }
    return out;
  }

  // The screen that holds the pointer, as the one the user works on; the primary otherwise.
  std::optional<Screen> mainScreen() override {
    const QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    // screenAt() gives null when the pointer lies in no screen, as in the gap beside monitors of
    // unequal height.
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return std::nullopt;
    return toScreen(currentDesktopLayout(), *screen);
  }

  Point mouseLocation() override {
    const QPoint pos = QCursor::pos();
    return screenFromDesktop(currentDesktopLayout(), Point{static_cast<double>(pos.x()), static_cast<double>(pos.y())});
  }
};

}  // namespace

DesktopLayout currentDesktopLayout() {
  const QScreen* primary = QGuiApplication::primaryScreen();
  // With no screen the caller gets a value-initialized layout, not an error; mouseLocation() still
  // converts with it.
  if (!primary) return {};
  return DesktopLayout{desktopRect(primary->geometry()), primary->devicePixelRatio()};
}

std::unique_ptr<Screens> createQtScreens() { return std::make_unique<QtScreens>(); }

}  // namespace mv::linux_platform
