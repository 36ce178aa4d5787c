// Panels of the Qt window system: frameless tool windows that float above others, never take
// keyboard focus and never activate the program, so the application the user works in keeps
// its focus and selection while keys are clicked.
#include "platform/linux/linux_coordinates.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QBitmap>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QRegion>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <cmath>
#include <string>
#include <vector>

#include "platform/qt/qt_color.h"
#include "platform/qt/qt_view_tree.h"
#include "platform/linux/linux_coordinates.h"
#include "platform/qt/qt_views.h"

// Last: Xlib's macros (None, Bool, Status…) must not reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace mv::desktop {

namespace {

// The X display Qt runs on, or null on another platform plugin (offscreen, Wayland).
Display* qtDisplay() {
  auto* app = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return app ? app->display() : nullptr;
}

// Whether a compositing manager runs: only then are translucent pixels blended with what lies
// below; without one they would show black, so the panel is cut to its rounded shape instead.
bool compositorRuns(Display* display) {
  if (!display) return true;
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  Atom selection = XInternAtom(display, name.c_str(), False);
  return XGetSelectionOwner(display, selection) != None;
}

void setAtomList(Display* display, Window window, const char* property, std::initializer_list<const char*> names) {
  std::vector<Atom> atoms;
  for (const char* n : names) atoms.push_back(XInternAtom(display, n, False));
  XChangeProperty(display, window, XInternAtom(display, property, False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
}

void setCardinal(Display* display, Window window, const char* property, unsigned long value) {
  XChangeProperty(display, window, XInternAtom(display, property, False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&value), 1);
}

// Hints for window managers, set on the unmapped window (Qt adds its own states at map time
// and keeps these): out of taskbars and pagers, on every desktop when asked, and composited
// even above a full-screen window (bypass-compositor 2 asks the compositor not to unredirect).
// The panel's identifier is its WM_WINDOW_ROLE, which tells the program's windows apart in
// window-manager and compositor rules.
void applyX11Hints(QWidget& window, bool allDesktops, const std::string& role) {
  Display* display = qtDisplay();
  if (!display) return;
  const Window id = static_cast<Window>(window.winId());
  if (role.empty()) {
    XDeleteProperty(display, id, XInternAtom(display, "WM_WINDOW_ROLE", False));
  } else {
    XChangeProperty(display, id, XInternAtom(display, "WM_WINDOW_ROLE", False), XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(role.data()), static_cast<int>(role.size()));
  }
  if (allDesktops) {
    setAtomList(display, id, "_NET_WM_STATE",
                {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY"});
    setCardinal(display, id, "_NET_WM_DESKTOP", 0xFFFFFFFFul);
  } else {
    setAtomList(display, id, "_NET_WM_STATE",
                {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_ABOVE"});
  }
  setCardinal(display, id, "_NET_WM_BYPASS_COMPOSITOR", 2);
  XFlush(display);
}

// Whether a press that began in one window is still down: Qt's events at the window, before
// they reach a widget.
class PressWatch final : public QObject {
 public:
  bool held() const { return held_; }
  void reset() { held_ = false; }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick: held_ = true; break;
      case QEvent::MouseButtonRelease:
        held_ = static_cast<QMouseEvent*>(event)->buttons() != Qt::NoButton;
        break;
      default: break;
    }
    return false;
  }

 private:
  bool held_ = false;
};

// The rest of a press on a panel that the press itself hides (✕, a chooser row). The X server
// ends a press's implicit grab with its window, and the release would then go to the
// application under the pointer: a release of a press it never saw. Before the window goes,
// an active grab of the root window takes the press over until no button is down. Qt takes
// presses through XInput 2, and the server lets a grab be replaced only by one of its kind:
// XInput 2 first, the core grab for a Qt that uses core events.
class PressKeeper {
 public:
  // Nothing happens when another client holds the pointer.
  static void keep(Display* display) {
    static PressKeeper keeper;
    keeper.take(display);
  }

 private:
  void take(Display* display) {
    if (!display || display_) return;
    const Window root = DefaultRootWindow(display);
    int pointer = 0;
    xi2_ = XIGetClientPointer(display, None, &pointer) && grabXI2(display, root, pointer);
    if (!xi2_ && XGrabPointer(display, root, False, ButtonPressMask | ButtonReleaseMask, GrabModeAsync, GrabModeAsync,
                              None, None, CurrentTime) != GrabSuccess) {
      return;
    }
    display_ = display;
    pointer_ = pointer;
    // The release the grab waits for may have come before it: then this lets go at once.
    letGoOnceReleased();
    if (!display_) return;
    // Goes with the application.
    if (!timer_) {
      timer_ = new QTimer(QCoreApplication::instance());
      timer_->setInterval(10);
      QObject::connect(timer_, &QTimer::timeout, [this] { letGoOnceReleased(); });
    }
    timer_->start();
  }

  static bool grabXI2(Display* display, Window root, int pointer) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_ButtonPress);
    XISetMask(bits, XI_ButtonRelease);
    XIEventMask mask{pointer, static_cast<int>(sizeof bits), bits};
    return XIGrabDevice(display, pointer, root, CurrentTime, None, XIGrabModeAsync, XIGrabModeAsync, False, &mask) ==
           GrabSuccess;
  }

  void letGoOnceReleased() {
    if (!display_) return;
    Window rootReturn = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &rootReturn, &child, &rootX, &rootY, &x, &y, &mask);
    if (mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask)) return;
    if (xi2_) {
      XIUngrabDevice(display_, pointer_, CurrentTime);
    } else {
      XUngrabPointer(display_, CurrentTime);
    }
    XFlush(display_);
    display_ = nullptr;
    if (timer_) timer_->stop();
  }

  Display* display_ = nullptr;  // while a press is kept
  int pointer_ = 0;
  bool xi2_ = false;
  QPointer<QTimer> timer_;
};

class QtPanel;

class PanelWidget final : public QWidget {
 public:
  explicit PanelWidget(QtPanel* owner);
  void detachOwner() { owner_ = nullptr; }
  void contentChanged();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QtPanel* owner_;
  bool dragging_ = false;
  QPointF grabOffset_;
};

class QtPanel final : public Panel, public detail::ContentHost {
 public:
  QtPanel(const ScreenMapping& mapping, PanelWindows windows, const PanelSurfaces& surfaces, Rect contentRect,
          const PanelStyle& style)
      : mapping_(mapping), windows_(windows), style_(style), frame_(contentRect), widget_(new PanelWidget(this)) {
    widget_->setAttribute(Qt::WA_ShowWithoutActivating);
    widget_->setAttribute(Qt::WA_TranslucentBackground);
    widget_->setAttribute(Qt::WA_X11DoNotAcceptFocus);
    widget_->setFocusPolicy(Qt::NoFocus);
    applyFlags();
    widget_->resize(size());
    place();
    if (surfaces) surface_ = surfaces(*widget_);
  }
  ~QtPanel() override {
    if (content_) detail::detachContent(*content_);
    surface_.reset();
    if (!widget_) return;
    widget_->detachOwner();
    widget_->hide();
    if (QCoreApplication::instance()) widget_->deleteLater();
  }
  QtPanel(const QtPanel&) = delete;
  QtPanel& operator=(const QtPanel&) = delete;

  void setIdentifier(std::string identifier) override {
    identifier_ = std::move(identifier);
    if (widget_) widget_->setObjectName(QString::fromStdString(identifier_));
    updateName();
  }
  std::string identifier() const override { return identifier_; }
  // Every level floats above normal windows; X11 has no finer ordering to map them to.
  void setLevel(int level) override { level_ = level; }
  void setOpaque(bool on) override {
    opaque_ = on;
    if (widget_) widget_->update();
  }
  void setBackgroundColor(Color color) override {
    background_ = color;
    if (widget_) widget_->update();
  }
  void setHasShadow(bool on) override { hasShadow_ = on; }
  void setIgnoresMouseEvents(bool on) override {
    if (ignoresMouse_ == on) return;
    ignoresMouse_ = on;
    applyFlags();
  }
  // The program is never active, so it never deactivates: nothing to hide on.
  void setHidesOnDeactivate(bool on) override { hidesOnDeactivate_ = on; }
  void setMovableByWindowBackground(bool on) override { movable_ = on; }
  // The panel never becomes key at all.
  void setBecomesKeyOnlyIfNeeded(bool) override {}
  void setCollectionBehavior(uint64_t behavior) override { behavior_ = behavior; }
  // The panels are always drawn dark.
  void setAppearance(std::string name) override { appearance_ = std::move(name); }
  void setContentView(std::shared_ptr<View> view) override {
    if (content_) detail::detachContent(*content_);
    content_ = std::move(view);
    if (content_ && widget_) detail::attachContent(*content_, widget_, this);
    applyShape();
    updateName();
  }
  std::shared_ptr<View> contentView() const override { return content_; }
  Rect frame() const override { return frame_; }
  void setFrameOrigin(Point origin) override {
    frame_.origin = origin;
    place();
  }
  // Keeps the bottom-left corner where it is; the content view fills the new size.
  void setContentSize(Size size) override {
    frame_.size = size;
    if (widget_) widget_->resize(this->size());
    if (content_) content_->setFrame(Rect{{0, 0}, size});
    place();
    applyShape();
  }
  void orderFrontRegardless() override {
    if (!widget_) return;
    if (!widget_->isVisible()) {
      applyX11Hints(*widget_, (behavior_ & collection_behavior::kCanJoinAllSpaces) != 0, identifier_);
      place();
      applyShape();
      widget_->show();
      // Qt may make a new window for the widget when it is shown again.
      if (QWindow* window = widget_->windowHandle()) window->installEventFilter(&pressWatch_);
    }
    widget_->raise();
  }
  void orderOut() override {
    if (!widget_) return;
    if (widget_->isVisible() && pressWatch_.held()) PressKeeper::keep(qtDisplay());
    pressWatch_.reset();
    widget_->hide();
  }
  bool isVisible() const override { return widget_ && widget_->isVisible(); }

  double contentHeight() const override { return frame_.size.height; }
  bool movable() const { return movable_; }
  bool opaque() const { return opaque_; }
  Color background() const { return background_; }
  QWidget* widget() const { return widget_; }

  // The window is named after what the panel says: the text of its one label (the HUD's
  // words as they come), else its identifier. Screen readers and window lists read that name,
  // so it follows every change of the label. Several labels (the palette's keys) say nothing
  // as one name, and neither does an empty one.
  void updateName() {
    if (!widget_) return;
    std::string name = identifier_;
    if (content_) {
      const std::vector<std::string> texts = detail::labelTexts(*content_);
      if (texts.size() == 1 && !texts.front().empty()) name = texts.front();
    }
    if (name == name_) return;
    name_ = name;
    QString title = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    widget_->setAccessibleName(title);
    // Qt reads "[*]" in a title as the place of an unsaved-changes mark; "[*][*]" is the text.
    widget_->setWindowTitle(title.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]")));
  }

  // Called while the panel is dragged by its background: the frame follows the window.
  void movedTo(QPoint qtTopLeft) {
    const Point topLeft = mapping_.toCore(QPointF(qtTopLeft));
    frame_.origin = Point{topLeft.x, topLeft.y - frame_.size.height};
  }

 private:
  QSize size() const {
    return QSize(static_cast<int>(std::lround(frame_.size.width)), static_cast<int>(std::lround(frame_.size.height)));
  }

  // Screen coordinates → Qt's: the one place a panel's position is converted. The panel's
  // top-left corner is the core's (minX, maxY).
  void place() {
    if (!widget_) return;
    const QPointF topLeft = mapping_.toQt(Point{frame_.minX(), frame_.maxY()});
    widget_->move(QPoint(static_cast<int>(std::lround(topLeft.x())), static_cast<int>(std::lround(topLeft.y()))));
  }

  // Tool windows stay off taskbars; on top of normal windows; never focused. Changing flags
  // hides a Qt window, so a visible panel is shown again.
  void applyFlags() {
    if (!widget_) return;
    const bool visible = widget_->isVisible();
    Qt::WindowFlags flags =
        Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus;
    if (ignoresMouse_) flags |= Qt::WindowTransparentForInput;
    if (windows_ == PanelWindows::kUnmanaged) flags |= Qt::X11BypassWindowManagerHint;
    widget_->setWindowFlags(flags);
    if (visible) {
      applyX11Hints(*widget_, (behavior_ & collection_behavior::kCanJoinAllSpaces) != 0, identifier_);
      widget_->show();
    }
  }

  void applyShape() {
    if (!widget_) return;
    const double radius = content_ ? detail::contentCornerRadius(*content_) : 0;
    if (radius <= 0 || compositorRuns(qtDisplay())) {
      widget_->clearMask();
      return;
    }
    // Painted without antialiasing, so each pixel is in or out as the rounded outline says.
    QBitmap shape(size());
    shape.fill(Qt::color0);
    QPainter p(&shape);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::color1);
    p.drawRoundedRect(QRectF(QPointF(0, 0), QSizeF(size())), radius, radius);
    p.end();
    widget_->setMask(shape);
  }

  ScreenMapping mapping_;
  const PanelWindows windows_;
  PanelStyle style_;
  std::string identifier_;
  std::string name_;
  Rect frame_;
  QPointer<PanelWidget> widget_;
  std::unique_ptr<PanelSurface> surface_;  // null, or what shows the widget instead of its window
  std::shared_ptr<View> content_;
  int level_ = 0;
  bool opaque_ = true;
  Color background_ = Color::white();
  bool hasShadow_ = false;
  bool ignoresMouse_ = false;
  bool hidesOnDeactivate_ = false;
  bool movable_ = false;
  uint64_t behavior_ = 0;
  std::string appearance_;
  PressWatch pressWatch_;
};

// A panel is a window to assistive technology, named as its window is.
QAccessibleInterface* accessibleForPanel(const QString&, QObject* object) {
  auto* widget = dynamic_cast<PanelWidget*>(object);
  return widget ? new QAccessibleWidget(widget, QAccessible::Window) : nullptr;
}

PanelWidget::PanelWidget(QtPanel* owner) : owner_(owner) {
  static const bool described = (QAccessible::installFactory(&accessibleForPanel), true);
  (void)described;
}

void PanelWidget::contentChanged() {
  if (owner_) owner_->updateName();
}

void PanelWidget::paintEvent(QPaintEvent*) {
  if (!owner_ || !owner_->opaque()) return;
  QPainter p(this);
  p.fillRect(rect(), toQColor(owner_->background()));
}

// Presses that no view took arrive here: on a movable panel they drag it by its background.
void PanelWidget::mousePressEvent(QMouseEvent* event) {
  if (!owner_ || !owner_->movable() || event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  event->accept();
  dragging_ = true;
  grabOffset_ = event->globalPosition() - QPointF(pos());
}

void PanelWidget::mouseMoveEvent(QMouseEvent* event) {
  if (!dragging_) {
    event->ignore();
    return;
  }
  const QPointF target = event->globalPosition() - grabOffset_;
  move(QPoint(static_cast<int>(std::lround(target.x())), static_cast<int>(std::lround(target.y()))));
  if (owner_) owner_->movedTo(pos());
}

void PanelWidget::mouseReleaseEvent(QMouseEvent* event) {
  if (!dragging_ || event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  dragging_ = false;
}

class QtWindowSystem final : public WindowSystem {
 public:
  QtWindowSystem(ScreenMapping mapping, PanelWindows windows, PanelSurfaces surfaces)
      : mapping_(std::move(mapping)), windows_(windows), surfaces_(std::move(surfaces)) {}
  std::shared_ptr<Panel> makePanel(Rect contentRect, const PanelStyle& style) override {
    return std::make_shared<QtPanel>(mapping_, windows_, surfaces_, contentRect, style);
  }
  std::shared_ptr<View> makeView(Rect frame) override { return detail::makeView(frame); }
  std::shared_ptr<Label> makeLabel(std::string text) override { return detail::makeLabel(std::move(text)); }
  std::shared_ptr<VisualEffectView> makeVisualEffectView(Rect frame) override {
    return detail::makeVisualEffectView(frame);
  }

 private:
  ScreenMapping mapping_;
  const PanelWindows windows_;
  PanelSurfaces surfaces_;
};

}  // namespace

namespace detail {

void panelContentChanged(QWidget* widget) {
  if (auto* panel = widget ? dynamic_cast<PanelWidget*>(widget->window()) : nullptr) panel->contentChanged();
}

}  // namespace detail

ScreenMapping primaryScreenMapping() {
  using namespace linux_platform;
  return ScreenMapping{
      [](Point p) {
        const Point d = desktopFromScreen(currentDesktopLayout(), p);
        return QPointF(d.x, d.y);
      },
      [](QPointF q) { return screenFromDesktop(currentDesktopLayout(), Point{q.x(), q.y()}); },
  };
}

std::unique_ptr<WindowSystem> makeQtWindowSystem(ScreenMapping mapping, PanelWindows windows, PanelSurfaces surfaces) {
  if (!mapping.toQt || !mapping.toCore) mapping = primaryScreenMapping();
  return std::make_unique<QtWindowSystem>(std::move(mapping), windows, std::move(surfaces));
}

QWidget* widgetForPanel(const Panel& panel) {
  const auto* p = dynamic_cast<const QtPanel*>(&panel);
  return p ? p->widget() : nullptr;
}

}  // namespace mv::desktop
