// Panels of the Qt window system: frameless tool windows that float above others, never take
// keyboard focus and never activate the program, so the application the user works in keeps
// its focus and selection while keys are clicked.
#include "platform/linux/linux_coordinates.h"

#include <QAbstractNativeEventFilter>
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
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "platform/qt/qt_color.h"
#include "platform/qt/qt_view_tree.h"
#include "platform/linux/linux_coordinates.h"
#include "platform/qt/qt_views.h"

// Last: Xlib's macros (None, Bool, Status…) must not reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <xcb/xcb.h>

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

// Whether the window manager is done with a window's last map or withdrawal. A window that is
// withdrawn before the window manager has taken its map, or mapped again before it has let go
// of it, can end in the wrong state: openbox now and then leaves such a window unmapped after
// its last map. So the next change waits, as ICCCM asks of a client that maps a window again
// after withdrawing it: a map is done once the window manager has the window (its WM_STATE
// says Normal or Iconic; without a window manager, once the window is mapped), a withdrawal
// once it let go (WM_STATE removed or Withdrawn; at once without one). A window manager that
// never answers is waited for kPatience at most.
class ManagerWatch final : public QAbstractNativeEventFilter {
 public:
  static constexpr std::chrono::milliseconds kPatience{300};

  // `changed` is called when the window's state may have moved on: an event of the window's, or
  // the end of the patience.
  explicit ManagerWatch(std::function<void()> changed) : changed_(std::move(changed)) {
    patience_.setSingleShot(true);
    patience_.setInterval(kPatience);
    QObject::connect(&patience_, &QTimer::timeout, &patience_, [this] {
      pending_ = Pending::kNone;
      changed_();
    });
  }
  ~ManagerWatch() override {
    if (filtering_ && QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
  }
  ManagerWatch(const ManagerWatch&) = delete;
  ManagerWatch& operator=(const ManagerWatch&) = delete;

  // Right after `window` was mapped (`mapped`) or withdrawn. `managed`: a window the window
  // manager takes part in mapping (not override-redirect).
  void began(Display* display, Window window, bool mapped, bool managed) {
    if (!display || !window) return;
    if (!filtering_) {
      QCoreApplication::instance()->installNativeEventFilter(this);
      filtering_ = true;
    }
    display_ = display;
    window_ = window;
    wmState_ = XInternAtom(display, "WM_STATE", False);
    managed_ = managed && windowManagerRuns(display);
    pending_ = mapped ? Pending::kMap : Pending::kWithdrawal;
    patience_.start();
  }

  // Asks the server; true once nothing is pending.
  bool settled() {
    if (pending_ == Pending::kNone) return true;
    const long state = wmState();
    bool done = false;
    if (pending_ == Pending::kMap) {
      done = managed_ ? (state == NormalState || state == IconicState) : mapState() != IsUnmapped;
    } else {
      done = !managed_ || state == -1 || state == WithdrawnState;
    }
    if (done) {
      pending_ = Pending::kNone;
      patience_.stop();
    }
    return done;
  }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
    if (pending_ == Pending::kNone || eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    xcb_window_t window = XCB_NONE;
    switch (event->response_type & 0x7f) {
      case XCB_MAP_NOTIFY: window = static_cast<const xcb_map_notify_event_t*>(message)->window; break;
      case XCB_UNMAP_NOTIFY: window = static_cast<const xcb_unmap_notify_event_t*>(message)->window; break;
      case XCB_REPARENT_NOTIFY: window = static_cast<const xcb_reparent_notify_event_t*>(message)->window; break;
      case XCB_PROPERTY_NOTIFY: {
        const auto* property = static_cast<const xcb_property_notify_event_t*>(message);
        if (property->atom == wmState_) window = property->window;
        break;
      }
      default: break;
    }
    if (window != XCB_NONE && window == window_) changed_();
    return false;
  }

 private:
  enum class Pending { kNone, kMap, kWithdrawal };

  static bool windowManagerRuns(Display* display) {
    const std::string name = "WM_S" + std::to_string(DefaultScreen(display));
    return XGetSelectionOwner(display, XInternAtom(display, name.c_str(), False)) != None;
  }

  // The state the window manager gave the window (NormalState...), or -1 for none.
  long wmState() const {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long state = -1;
    if (XGetWindowProperty(display_, window_, wmState_, 0, 2, False, wmState_, &type, &format, &count, &after,
                           &data) == Success &&
        data && format == 32 && count >= 1) {
      state = static_cast<long>(reinterpret_cast<const unsigned long*>(data)[0]);
    }
    if (data) XFree(data);
    return state;
  }

  int mapState() const {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window_, &attributes) ? attributes.map_state : IsUnmapped;
  }

  std::function<void()> changed_;
  QTimer patience_;
  Display* display_ = nullptr;
  Window window_ = 0;
  Atom wmState_ = None;
  bool managed_ = false;
  bool filtering_ = false;
  Pending pending_ = Pending::kNone;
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
      : mapping_(mapping),
        windows_(windows),
        style_(style),
        frame_(contentRect),
        widget_(new PanelWidget(this)),
        managerWatch_([this] { apply_.start(); }) {
    apply_.setSingleShot(true);
    apply_.setInterval(0);
    QObject::connect(&apply_, &QTimer::timeout, &apply_, [this] { applyVisibility(); });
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
    apply_.stop();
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
  // The core's orders take effect at once for the core (isVisible); the window follows once the
  // main loop turns, so that the orders of one pass come to the window as the last of them.
  void orderFrontRegardless() override {
    if (!widget_) return;
    shown_ = true;
    raise_ = true;
    apply_.start();
  }
  void orderOut() override {
    if (!widget_) return;
    shown_ = false;
    raise_ = false;
    apply_.start();
  }
  bool isVisible() const override { return widget_ && shown_; }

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
  // Brings the window to what the core asked last, once the window manager is done with the
  // window's last change (else the watch starts this again when it is).
  void applyVisibility() {
    if (!widget_ || !managerWatch_.settled()) return;
    if (shown_ && !widget_->isVisible()) {
      applyX11Hints(*widget_, (behavior_ & collection_behavior::kCanJoinAllSpaces) != 0, identifier_);
      place();
      applyShape();
      widget_->show();
      // Qt may make a new window for the widget when it is shown again.
      if (QWindow* window = widget_->windowHandle()) window->installEventFilter(&pressWatch_);
      watchManager(true);
    } else if (!shown_ && widget_->isVisible()) {
      if (pressWatch_.held()) PressKeeper::keep(qtDisplay());
      pressWatch_.reset();
      widget_->hide();
      watchManager(false);
    }
    if (shown_ && raise_) widget_->raise();
    raise_ = false;
  }

  // A window a surface shows instead is never mapped, and other platforms have no X window.
  void watchManager(bool mapped) {
    if (widget_->testAttribute(Qt::WA_DontShowOnScreen)) return;
    managerWatch_.began(qtDisplay(), static_cast<Window>(widget_->internalWinId()), mapped,
                        windows_ == PanelWindows::kManaged);
  }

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
  bool shown_ = false;  // what the core asked last
  bool raise_ = false;  // and whether it asked for the panel in front since the window followed
  QTimer apply_;        // zero-time: the window follows once the main loop turns
  ManagerWatch managerWatch_;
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
