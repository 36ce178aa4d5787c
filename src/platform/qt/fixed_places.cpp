/*
 * Keeps panels in sensible places when the pointer's position is unknown. The factory returns a
 * function that attaches an event filter to each widget, and the filters of one factory call share
 * a map of last places. Each show chooses fixed or free placement; later moves and resizes then
 * either restore the fixed place or record the new one.
 */
#include "platform/qt/fixed_places.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <memory>

namespace mv::desktop {

// On a 1920x1080 output at 0,0 a 400x100 panel goes to x = 760, y = 1080 - 100 - 64 = 916. A panel
// too large for the output gets offset 0, not a negative one.
QPoint bottomCentre(const QRect& output, QSize size) {
  return {output.x() + std::max(0, (output.width() - size.width()) / 2),
          output.y() + std::max(0, output.height() - size.height() - kFixedPlaceBottomMargin)};
}

namespace {

// Follows one panel's widget: as it shows, and as it is moved or resized while it shows.
class FixedPlacer final : public QObject, public PanelSurface {
 public:
  FixedPlacer(QWidget& widget, std::shared_ptr<LastPlaces> last, std::function<bool()> pointerKnown)
      : widget_(&widget), last_(std::move(last)), pointerKnown_(std::move(pointerKnown)) {
    widget.installEventFilter(this);
  }
  ~FixedPlacer() override {
    if (widget_) widget_->removeEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (object != widget_ || moving_) return false;
    switch (event->type()) {
      // Sent before the window maps: it maps where it is moved to here.
      case QEvent::Show:
        fixed_ = !pointerKnown_();
        if (fixed_) {
          moveTo(fixedPlace());
        } else {
          (*last_)[widget_->objectName()] = widget_->pos();
        }
        break;
      case QEvent::Move:
      case QEvent::Resize:
        if (!widget_->isVisible()) break;
        // A move under a held button is the user's drag: the panel is free from then on.
        if (event->type() == QEvent::Move && QGuiApplication::mouseButtons() != Qt::NoButton) fixed_ = false;
        if (fixed_) {
          // A click-through panel is centred again for its new size; another returns to the corner
          // it was given.
          moveTo(clickThrough() ? fixedPlace() : fixedAt_);
        } else {
          (*last_)[widget_->objectName()] = widget_->pos();
        }
        break;
      default: break;
    }
    return false;
  }

 private:
  bool clickThrough() const { return widget_->windowFlags() & Qt::WindowTransparentForInput; }

  QPoint fixedPlace() const {
    const QScreen* primary = QGuiApplication::primaryScreen();
    const QRect screen = primary ? primary->geometry() : QRect();
    if (!clickThrough()) {
      auto it = last_->find(widget_->objectName());
      // The remembered place counts only if the panel would overlap the primary screen there.
      if (it != last_->end() && QRect(it->second, widget_->size()).intersects(screen)) return it->second;
    }
    return bottomCentre(screen, widget_->size());
  }

  void moveTo(QPoint place) {
    fixedAt_ = place;
    if (widget_->pos() == place) return;
    // move() on a visible widget delivers its Move event before returning; without the flag the
    // filter would handle its own move.
    moving_ = true;
    widget_->move(place);
    moving_ = false;
  }

  QPointer<QWidget> widget_;
  // Written only while the placement is free, so a fixed place never replaces a remembered one.
  std::shared_ptr<LastPlaces> last_;
  std::function<bool()> pointerKnown_;
  bool fixed_ = false;
  bool moving_ = false;
  QPoint fixedAt_;
};

}  // namespace

PanelSurfaces placedWithoutThePointer(std::function<bool()> pointerKnown) {
  auto last = std::make_shared<LastPlaces>();
  return [last, pointerKnown = std::move(pointerKnown)](QWidget& widget) -> std::unique_ptr<PanelSurface> {
    return std::make_unique<FixedPlacer>(widget, last, pointerKnown);
  };
}

}  // namespace mv::desktop
