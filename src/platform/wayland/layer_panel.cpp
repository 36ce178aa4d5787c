#include "platform/wayland/layer_panel.h"

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client-core.h>
#include <wayland-client-protocol.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "platform/linux/stderr_lines.h"
#include "platform/qt/fixed_places.h"
#include "platform/wayland/layer_shell_protocol.h"
#include "platform/wayland/wayland_connection.h"

namespace mv::wayland {

namespace {

using linux_platform::relay;
using linux_platform::say;
using linux_platform::WaylandConnection;
namespace op = layer_shell_request;

constexpr const char* kLibrary = "layer shell";
// How long the compositor has to configure a new layer surface, from the moment it has handled
// the surface's first commit, before its panel is a window again. Counted from then, a
// compositor or an agent slowed down (a loaded machine, emulation) is not taken for one that
// refuses the surface.
constexpr int kConfigureTimeoutMs = 3000;

constexpr uint32_t kButtonLeft = 0x110;  // the kernel's BTN_LEFT, BTN_RIGHT, BTN_MIDDLE
constexpr uint32_t kButtonRight = 0x111;
constexpr uint32_t kButtonMiddle = 0x112;

struct LayerSurfaceListener {
  void (*configure)(void* data, wl_proxy* surface, uint32_t serial, uint32_t width, uint32_t height);
  void (*closed)(void* data, wl_proxy* surface);
};

void destroyWith(wl_proxy* proxy, uint32_t opcode) {
  if (proxy) wl_proxy_marshal_flags(proxy, opcode, nullptr, wl_proxy_get_version(proxy), WL_MARSHAL_FLAG_DESTROY);
}

// One output as the compositor lays them out, in the coordinates XWayland's root window has
// there (the layout's logical pixels).
struct Output {
  wl_output* proxy = nullptr;
  uint32_t name = 0;
  int x = 0, y = 0;
  int modeWidth = 0, modeHeight = 0;
  int scale = 1;
  int32_t transform = 0;
  int width() const { return std::max(1, transform % 2 ? modeHeight : modeWidth) / std::max(1, scale); }
  int height() const { return std::max(1, transform % 2 ? modeWidth : modeHeight) / std::max(1, scale); }
  bool contains(QPoint p) const {
    return modeWidth > 0 && p.x() >= x && p.y() >= y && p.x() < x + width() && p.y() < y + height();
  }
};

// A shared-memory buffer of ARGB pixels, premultiplied: QImage's ARGB32_Premultiplied on a
// little-endian machine. Busy from its attach until the compositor releases it.
struct Buffer {
  wl_buffer* proxy = nullptr;
  uchar* pixels = nullptr;
  size_t bytes = 0;
  QSize size;
  bool busy = false;

  ~Buffer() {
    if (proxy) wl_buffer_destroy(proxy);
    if (pixels) munmap(pixels, bytes);
  }
  static std::unique_ptr<Buffer> make(wl_shm* shm, QSize size);
};

std::unique_ptr<Buffer> Buffer::make(wl_shm* shm, QSize size) {
  const int stride = size.width() * 4;
  const size_t bytes = static_cast<size_t>(stride) * static_cast<size_t>(size.height());
  if (bytes == 0) return nullptr;
  const int fd = memfd_create("murmurvane-panel", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    close(fd);
    return nullptr;
  }
  void* pixels = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (pixels == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  auto buffer = std::make_unique<Buffer>();
  buffer->pixels = static_cast<uchar*>(pixels);
  buffer->bytes = bytes;
  buffer->size = size;
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<int32_t>(bytes));
  buffer->proxy = wl_shm_pool_create_buffer(pool, 0, size.width(), size.height(), stride, WL_SHM_FORMAT_ARGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  static const wl_buffer_listener listener = {
      .release = [](void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; },
  };
  wl_buffer_add_listener(buffer->proxy, &listener, buffer.get());
  return buffer;
}

class LayerSurface;

// What every panel's surface shares: the globals, the outputs, the pointer and where each
// panel was last.
class State {
 public:
  State(WaylandConnection& connection, std::function<bool()> pointerKnown)
      : windowPlaces(pointerKnown ? desktop::placedWithoutThePointer(pointerKnown) : desktop::PanelSurfaces()),
        connection_(&connection),
        pointerKnown_(std::move(pointerKnown)) {}

  bool open(std::string& error);
  // The connection is about to go, or has gone: every proxy is destroyed, and the surfaces
  // fall back to their windows (`fallBack`) or just hold nothing (at the end).
  void close(bool fallBack);
  bool alive() const { return connection_ != nullptr; }

  WaylandConnection* connection() const { return connection_; }
  wl_compositor* compositor() const { return compositor_; }
  wl_shm* shm() const { return shm_; }
  wl_proxy* shell() const { return shell_; }

  const Output* outputAt(QPoint p) const {
    for (const auto& output : outputs_) {
      if (output->contains(p)) return output.get();
    }
    return nullptr;
  }
  const Output* outputOf(wl_output* proxy) const {
    for (const auto& output : outputs_) {
      if (output->proxy == proxy) return output.get();
    }
    return nullptr;
  }
  // Whether the position XWayland gives for the pointer is where it is.
  bool pointerKnown() const { return !pointerKnown_ || pointerKnown_(); }
  const Output* firstOutput() const {
    for (const auto& output : outputs_) {
      if (output->modeWidth > 0) return output.get();
    }
    return nullptr;
  }

  void add(LayerSurface* surface) { surfaces_.insert(surface); }
  void remove(LayerSurface* surface) {
    surfaces_.erase(surface);
    if (focus_ == surface) focus_ = nullptr;
  }

  desktop::LastPlaces lastPlace;
  // Where a panel that fell back to its window goes while the pointer's place is not known.
  const desktop::PanelSurfaces windowPlaces;
  // What the compositor's pointer coordinates start from while a button is down.
  enum class Origin { kUnknown, kPress, kNow };
  Origin pressRelative = Origin::kUnknown;

 private:
  void addOutput(uint32_t name);
  void setCursor(uint32_t serial);
  LayerSurface* surfaceOf(wl_surface* surface) const;

  static void onCapabilities(void* data, wl_seat* seat, uint32_t capabilities);
  static void onEnter(void* data, wl_pointer*, uint32_t serial, wl_surface* surface, wl_fixed_t x, wl_fixed_t y);
  static void onLeave(void* data, wl_pointer*, uint32_t serial, wl_surface* surface);
  static void onMotion(void* data, wl_pointer*, uint32_t time, wl_fixed_t x, wl_fixed_t y);
  static void onButton(void* data, wl_pointer*, uint32_t serial, uint32_t time, uint32_t button, uint32_t state);

  WaylandConnection* connection_;
  std::function<bool()> pointerKnown_;
  int lostListener_ = 0;
  int globalListener_ = 0;
  wl_compositor* compositor_ = nullptr;
  wl_shm* shm_ = nullptr;
  wl_proxy* shell_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_pointer* pointer_ = nullptr;
  wl_surface* cursor_ = nullptr;
  std::unique_ptr<Buffer> cursorBuffer_;
  std::vector<std::unique_ptr<Output>> outputs_;
  std::set<LayerSurface*> surfaces_;
  LayerSurface* focus_ = nullptr;
};

// One panel's layer surface, made each time its widget is shown and destroyed when it is
// hidden (a layer surface cannot be mapped again once its buffer is taken away).
class LayerSurface final : public QObject, public desktop::PanelSurface {
 public:
  LayerSurface(std::shared_ptr<State> state, QWidget& widget) : state_(std::move(state)), widget_(&widget) {
    widget.setAttribute(Qt::WA_DontShowOnScreen);
    widget.installEventFilter(this);
    state_->add(this);
  }
  ~LayerSurface() override {
    unmap();
    state_->remove(this);
  }
  LayerSurface(const LayerSurface&) = delete;
  LayerSurface& operator=(const LayerSurface&) = delete;

  wl_surface* surface() const { return surface_; }

  // The panel is its window again from now on; shown again if it shows now.
  // `why`, when given, is said on standard error.
  void fallBack(const std::string& why) {
    if (failed_) return;
    failed_ = true;
    unmap();
    if (!widget_) return;
    if (!why.empty()) {
      say("panels: " + why + "; the " + widget_->objectName().toStdString() + " shows as an XWayland window");
    }
    widget_->removeEventFilter(this);
    if (state_->windowPlaces) windowPlacer_ = state_->windowPlaces(*widget_);
    // Not from inside the widget's own events.
    QTimer::singleShot(0, widget_, [widget = widget_] {
      if (!widget) return;
      const bool visible = widget->isVisible();
      if (visible) widget->hide();
      widget->setAttribute(Qt::WA_DontShowOnScreen, false);
      if (visible) widget->show();
    });
  }
  // The connection goes: nothing of the compositor's is kept.
  void drop() { unmap(); }
  // Its output went: shown again on another.
  void placeAgain() {
    unmap();
    if (widget_ && widget_->isVisible() && !failed_) map();
  }
  const Output* output() const { return output_; }

  // The compositor's pointer on this surface: moved to `at`, in its coordinates.
  void pointerMoved(QPointF at, uint32_t timeMs) {
    at_ = at;
    pointer(QEvent::MouseMove, Qt::NoButton, timeMs);
  }
  // A press or release where it was last.
  void pointer(QEvent::Type type, Qt::MouseButton button, uint32_t timeMs) {
    if (!widget_ || !configured_) return;
    const QPointF at = at_;
    if (type == QEvent::MouseButtonPress) {
      if (buttons_ == Qt::NoButton) {
        grabber_ = receiverAt(at);
        pressedAt_ = at;
        pressShownAt_ = shownAt_;
      }
      buttons_ |= button;
    } else if (type == QEvent::MouseButtonRelease) {
      buttons_ &= ~button;
    }
    QWidget* receiver = grabber_ ? grabber_.data() : receiverAt(at);
    if (buttons_ == Qt::NoButton && type != QEvent::MouseButtonPress) grabber_ = nullptr;
    if (hiding_) {
      if (buttons_ == Qt::NoButton) unmap();
      return;
    }
    if (!receiver) return;
    // Qt's global coordinates are XWayland's. A moved panel's widget stands where the surface
    // will be; the pointer's position is relative to the surface as the compositor has it.
    const bool pressed = buttons_ != Qt::NoButton || type == QEvent::MouseButtonRelease;
    const QPointF global = QPointF(pressed ? pressOrigin(at) : shownAt_) + at;
    QMouseEvent event(type, receiver->mapFrom(widget_, at), at, global, button, buttons_, Qt::NoModifier);
    event.setTimestamp(timeMs);
    QApplication::sendEvent(receiver, &event);
  }
  void pointerLeft() {
    if (hiding_) unmap();
    // A press that left the surface ends with the compositor's grab; its release is not ours.
    grabber_ = nullptr;
    buttons_ = Qt::NoButton;
  }

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (object != widget_ || failed_) return false;
    switch (event->type()) {
      case QEvent::Show: map(); break;
      case QEvent::Hide: hide(); break;
      case QEvent::Move:
        if (surface_ && !placing_) place();
        break;
      case QEvent::Resize:
      case QEvent::UpdateRequest:
        scheduleDraw();
        break;
      default: break;
    }
    return false;
  }

 private:
  // Where the pointer's coordinates start while a button is down, on a panel the press itself
  // may be moving (a drag). Compositors differ: some give them from the surface's place at the
  // press for as long as the press lasts (sway), others from where the surface is now. The first
  // drag tells: once the surface has moved some way under the pressed pointer, coordinates that
  // still grow with the way it has moved are from the press. Until then both are the same.
  QPoint pressOrigin(QPointF at) {
    if (state_->pressRelative == State::Origin::kUnknown && shownAt_ != pressShownAt_) {
      const QPointF moved = QPointF(shownAt_ - pressShownAt_);
      const QPointF since = at - pressedAt_;
      if (moved.manhattanLength() >= 8) {
        state_->pressRelative = (since - moved).manhattanLength() < since.manhattanLength() ? State::Origin::kPress
                                                                                            : State::Origin::kNow;
        relay(kLibrary, state_->pressRelative == State::Origin::kPress
                            ? "a pressed pointer's place is given from where the surface was at the press"
                            : "a pressed pointer's place is given from where the surface is");
      }
    }
    return state_->pressRelative == State::Origin::kPress ? pressShownAt_ : shownAt_;
  }

  QWidget* receiverAt(QPointF at) const {
    QWidget* child = widget_->childAt(at.toPoint());
    return child ? child : widget_.data();
  }

  bool clickThrough() const { return widget_->windowFlags() & Qt::WindowTransparentForInput; }

  // Where the panel goes, and on which output. XWayland knows the pointer only over its own
  // windows: over a native window the position a panel is shown at (placed by the pointer) may
  // be one the pointer left long ago, and may lie on no output at all. A panel shown while the
  // pointer's position is known, or moved once shown (dragged by the compositor's own pointer
  // on its surface), goes where it is placed. Otherwise the HUD goes to the bottom centre of
  // the output the compositor chooses (the one it has the user on), and another panel to where
  // it was last, else to the bottom centre of the first output; there it stays until dragged.
  struct Place {
    bool found = false;
    const Output* output = nullptr;  // null: the compositor's choice
    uint32_t anchor = 0;
    int top = 0, left = 0, bottom = 0;
    bool fixed = false;  // placed without the pointer
  };
  Place placeFor(QPoint topLeft, bool showing) {
    const QString name = widget_->objectName();
    const Output* output = state_->outputAt(topLeft);
    if (output && (!showing || state_->pointerKnown())) {
      state_->lastPlace[name] = topLeft;
      return {true, output, layer_anchor::kTop | layer_anchor::kLeft, topLeft.y() - output->y,
              topLeft.x() - output->x, 0, false};
    }
    const Output* first = state_->firstOutput();
    if (!first) return {};
    if (clickThrough()) return {true, nullptr, layer_anchor::kBottom, 0, 0, desktop::kFixedPlaceBottomMargin, true};
    QPoint place = desktop::bottomCentre(QRect(first->x, first->y, first->width(), first->height()), widget_->size());
    output = first;
    if (auto last = state_->lastPlace.find(name); last != state_->lastPlace.end()) {
      if (const Output* was = state_->outputAt(last->second)) {
        place = last->second;
        output = was;
      }
    }
    // The widget follows, so that a drag starts from where the panel shows.
    placing_ = true;
    widget_->move(place);
    placing_ = false;
    return {true, output, layer_anchor::kTop | layer_anchor::kLeft, place.y() - output->y, place.x() - output->x, 0,
            true};
  }

  // A panel hidden by a press on it (its ✕, a chooser row) keeps its surface, cleared, until
  // the release: the compositor would give the release to the window below, which never saw
  // the press.
  void hide() {
    if (buttons_ == Qt::NoButton || !configured_ || !state_->alive()) return unmap();
    hiding_ = true;
    relay(kLibrary, name() + " hidden under the pressed pointer");
    // Unmapped, it would lose the pointer at once: the surface stays, with nothing on it.
    draw();
  }

  void map() {
    if (hiding_) unmap();
    if (surface_ || !state_->alive() || !widget_) return;
    const Place place = placeFor(widget_->pos(), true);
    if (!place.found) return fallBack("no output of the compositor's holds the panel");
    surface_ = wl_compositor_create_surface(state_->compositor());
    // The output the surface is on, where the compositor chose it.
    static const wl_surface_listener surfaceListener = {
        .enter = [](void* data, wl_surface*, wl_output* output) {
          auto* self = static_cast<LayerSurface*>(data);
          if (!self->placed_.output) self->output_ = self->state_->outputOf(output);
          // Drawn for the output's scale once it is known.
          if (self->scale() != self->drawnScale_) self->scheduleDraw();
        },
        .leave = [](void*, wl_surface*, wl_output*) {},
    };
    wl_surface_add_listener(surface_, &surfaceListener, this);
    layer_ = wl_proxy_marshal_flags(state_->shell(), op::kGetLayerSurface, &layerSurfaceInterface(),
                                    wl_proxy_get_version(state_->shell()), 0, nullptr, surface_,
                                    place.output ? place.output->proxy : nullptr, kLayerOverlay, "murmurvane");
    static const LayerSurfaceListener listener = {&LayerSurface::onConfigure, &LayerSurface::onClosed};
    wl_proxy_add_listener(layer_, reinterpret_cast<void (**)(void)>(const_cast<LayerSurfaceListener*>(&listener)),
                          this);
    output_ = place.output;
    if (clickThrough()) {
      wl_region* none = wl_compositor_create_region(state_->compositor());
      wl_surface_set_input_region(surface_, none);
      wl_region_destroy(none);
    }
    marshal(op::kSurfaceSetKeyboardInteractivity, kKeyboardInteractivityNone);
    // Placed from the output's edges, whatever space bars and docks keep for themselves.
    marshal(op::kSurfaceSetExclusiveZone, -1);
    layout(place);
    wl_surface_commit(surface_);
    ++generation_;
    // The answer to a sync sent now comes after every event the commit brought: the configure,
    // when the compositor sends it at once.
    if (wl_display* display = state_->connection()->display()) {
      handled_ = wl_display_sync(display);
      static const wl_callback_listener listener = {.done = &LayerSurface::onCommitHandled};
      wl_callback_add_listener(handled_, &listener, this);
    }
  }

  static void onCommitHandled(void* data, wl_callback* done, uint32_t) {
    auto* self = static_cast<LayerSurface*>(data);
    const bool current = done == self->handled_;
    wl_callback_destroy(done);
    if (!current) return;
    self->handled_ = nullptr;
    if (self->configured_) return;
    QTimer::singleShot(kConfigureTimeoutMs, self, [self, generation = self->generation_] {
      if (generation == self->generation_ && self->surface_ && !self->configured_) {
        self->fallBack("the compositor did not show a layer surface");
      }
    });
  }

  void unmap() {
    if (configured_ && state_->alive()) relay(kLibrary, name() + " hidden");
    ++generation_;
    configured_ = false;
    drawnScale_ = 1;
    hiding_ = false;
    drawPending_ = false;
    grabber_ = nullptr;
    buttons_ = Qt::NoButton;
    for (auto& buffer : buffers_) buffer.reset();
    for (const auto& move : moves_) wl_callback_destroy(move.first);
    moves_.clear();
    if (handled_) wl_callback_destroy(handled_);
    handled_ = nullptr;
    destroyWith(layer_, op::kSurfaceDestroy);
    layer_ = nullptr;
    if (surface_) wl_surface_destroy(surface_);
    surface_ = nullptr;
    output_ = nullptr;
  }

  void layout(const Place& place) {
    marshal(op::kSurfaceSetAnchor, place.anchor);
    wl_proxy_marshal_flags(layer_, op::kSurfaceSetMargin, nullptr, wl_proxy_get_version(layer_), 0, place.top, 0,
                           place.bottom, place.left);
    marshal(op::kSurfaceSetSize, static_cast<uint32_t>(std::max(1, widget_->width())),
            static_cast<uint32_t>(std::max(1, widget_->height())));
    placed_ = place;
  }

  // The widget moved (a drag, or the panel placed again): the surface follows; onto another
  // output, as a new surface there. A panel placed without the pointer stays until it is
  // dragged.
  void place() {
    if (placed_.fixed && buttons_ == Qt::NoButton) return;
    const Place place = placeFor(widget_->pos(), false);
    if (place.output != placed_.output) {
      unmap();
      map();
      return;
    }
    if (place.anchor == placed_.anchor && place.top == placed_.top && place.left == placed_.left &&
        place.bottom == placed_.bottom) {
      return;
    }
    layout(place);
    if (configured_) {
      relay(kLibrary, name() + " moved to " + where());
      wl_surface_commit(surface_);
      // Events the compositor sends before it has the commit are still from the old place.
      if (wl_display* display = state_->connection()->display()) {
        wl_callback* done = wl_display_sync(display);
        static const wl_callback_listener listener = {.done = &LayerSurface::onMoved};
        wl_callback_add_listener(done, &listener, this);
        moves_[done] = widget_->pos();
      }
    }
  }

  static void onMoved(void* data, wl_callback* done, uint32_t) {
    auto* self = static_cast<LayerSurface*>(data);
    auto it = self->moves_.find(done);
    if (it != self->moves_.end()) {
      self->shownAt_ = it->second;
      self->moves_.erase(it);
    }
    wl_callback_destroy(done);
  }

  void scheduleDraw() {
    if (drawPending_ || !surface_ || hiding_) return;
    drawPending_ = true;
    QTimer::singleShot(0, this, [this] {
      drawPending_ = false;
      draw();
    });
  }

  // The output's scale: the buffers have as many pixels to a point, so that the panel is as
  // sharp as the windows beside it. 1 where the compositor cannot take a scale.
  int scale() const {
    if (!output_ || wl_proxy_get_version(reinterpret_cast<wl_proxy*>(state_->compositor())) < 3) return 1;
    return std::clamp(output_->scale, 1, 4);
  }

  // Renders the widget into a free buffer and shows it. With both buffers still with the
  // compositor, the frame waits for one to come back.
  void draw() {
    if (!configured_ || !widget_ || !state_->alive()) return;
    const QSize size = widget_->size().expandedTo(QSize(1, 1));
    const int scale = this->scale();
    const QSize pixels = size * scale;
    Buffer* free = nullptr;
    for (auto& buffer : buffers_) {
      if (buffer && !buffer->busy && buffer->size != pixels) buffer.reset();
    }
    for (auto& buffer : buffers_) {
      if (!buffer) buffer = Buffer::make(state_->shm(), pixels);
      if (buffer && !buffer->busy) {
        free = buffer.get();
        break;
      }
    }
    if (!free) {
      QTimer::singleShot(16, this, [this] { draw(); });
      return;
    }
    QImage image(free->pixels, pixels.width(), pixels.height(), pixels.width() * 4,
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    if (!hiding_) widget_->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    if (size != QSize(static_cast<int>(placedWidth_), static_cast<int>(placedHeight_))) {
      marshal(op::kSurfaceSetSize, static_cast<uint32_t>(size.width()), static_cast<uint32_t>(size.height()));
    }
    placedWidth_ = static_cast<uint32_t>(size.width());
    placedHeight_ = static_cast<uint32_t>(size.height());
    if (scale != drawnScale_) {
      wl_surface_set_buffer_scale(surface_, scale);
      drawnScale_ = scale;
      relay(kLibrary, name() + " drawn at scale " + std::to_string(scale));
    }
    wl_surface_attach(surface_, free->proxy, 0, 0);
    wl_surface_damage(surface_, 0, 0, size.width(), size.height());
    free->busy = true;
    wl_surface_commit(surface_);
  }

  std::string name() const { return widget_ ? widget_->objectName().toStdString() : std::string("panel"); }
  std::string where() const {
    const QPoint p = widget_->pos();
    const std::string size = std::to_string(widget_->width()) + "x" + std::to_string(widget_->height());
    if (!placed_.output) return "the bottom centre of the compositor's output, " + size;
    return std::to_string(p.x()) + "," + std::to_string(p.y()) + " " + size;
  }

  template <typename... Args>
  void marshal(uint32_t opcode, Args... args) {
    wl_proxy_marshal_flags(layer_, opcode, nullptr, wl_proxy_get_version(layer_), 0, args...);
  }

  static void onConfigure(void* data, wl_proxy* layer, uint32_t serial, uint32_t, uint32_t) {
    auto* self = static_cast<LayerSurface*>(data);
    if (layer != self->layer_) return;
    self->marshal(op::kSurfaceAckConfigure, serial);
    if (self->configured_) return;
    self->configured_ = true;
    self->shownAt_ = self->widget_ ? self->widget_->pos() : QPoint();
    relay(kLibrary, self->name() + " shown at " + self->where());
    self->placedWidth_ = 0;
    self->draw();
  }
  static void onClosed(void* data, wl_proxy* layer) {
    auto* self = static_cast<LayerSurface*>(data);
    if (layer == self->layer_) self->fallBack("the compositor closed a panel's layer surface");
  }

  std::shared_ptr<State> state_;
  QPointer<QWidget> widget_;
  wl_surface* surface_ = nullptr;
  wl_proxy* layer_ = nullptr;
  const Output* output_ = nullptr;
  Place placed_;
  uint32_t placedWidth_ = 0, placedHeight_ = 0;
  int drawnScale_ = 1;  // the buffer scale the surface has
  std::unique_ptr<Buffer> buffers_[2];
  bool configured_ = false;
  bool drawPending_ = false;
  bool placing_ = false;
  bool failed_ = false;
  bool hiding_ = false;  // hidden, while the press that hid it lasts
  int generation_ = 0;
  QPointer<QWidget> grabber_;  // the widget a press went to, until every button is up
  Qt::MouseButtons buttons_ = Qt::NoButton;
  QPointF at_;
  QPoint shownAt_;                       // the surface's place as the compositor has it
  QPointF pressedAt_;                    // where the first button went down, and the place then
  QPoint pressShownAt_;
  std::map<wl_callback*, QPoint> moves_;  // places committed, until the compositor has them
  wl_callback* handled_ = nullptr;        // the first commit, until the compositor has handled it
  std::unique_ptr<desktop::PanelSurface> windowPlacer_;  // once it is its window again
};

bool State::open(std::string& error) {
  if (!connection_->versionOf(layerShellInterface().name)) {
    error = "the compositor offers no layer shell (zwlr_layer_shell_v1)";
    return false;
  }
  // Version 3 has the buffer scale.
  compositor_ = static_cast<wl_compositor*>(connection_->bind(&wl_compositor_interface, 3));
  shm_ = static_cast<wl_shm*>(connection_->bind(&wl_shm_interface, 1));
  shell_ = static_cast<wl_proxy*>(connection_->bind(&layerShellInterface(), kLayerShellVersion));
  if (!compositor_ || !shm_ || !shell_) {
    error = "the compositor offers no surfaces or shared memory";
    return false;
  }
  for (const auto& [name, global] : connection_->globals()) {
    if (global.interface == wl_output_interface.name) addOutput(name);
  }
  seat_ = static_cast<wl_seat*>(connection_->bind(&wl_seat_interface, 1));
  if (seat_) {
    // Only the events of the version bound are set: the others differ between libwayland's.
    static const wl_seat_listener listener = [] {
      wl_seat_listener l{};
      l.capabilities = &State::onCapabilities;
      return l;
    }();
    wl_seat_add_listener(seat_, &listener, this);
  }
  lostListener_ = connection_->addLostListener([this] { close(true); });
  globalListener_ = connection_->addGlobalListener([this](uint32_t name, const WaylandConnection::Global& global, bool added) {
    if (global.interface != wl_output_interface.name) return;
    if (added) return addOutput(name);
    for (auto it = outputs_.begin(); it != outputs_.end(); ++it) {
      if ((*it)->name != name) continue;
      // A panel on the output that goes is placed again.
      std::vector<LayerSurface*> moved;
      for (LayerSurface* surface : surfaces_) {
        if (surface->output() == it->get()) moved.push_back(surface);
      }
      for (LayerSurface* surface : moved) surface->drop();
      wl_output_destroy((*it)->proxy);
      outputs_.erase(it);
      for (LayerSurface* surface : moved) surface->placeAgain();
      break;
    }
  });
  // The outputs' geometry, and the seat's pointer.
  if (!connection_->roundtrip()) {
    error = "the compositor went away";
    return false;
  }
  if (!firstOutput()) {
    error = "the compositor has no output";
    return false;
  }
  return true;
}

void State::addOutput(uint32_t name) {
  auto output = std::make_unique<Output>();
  output->name = name;
  // Version 2 has the scale.
  output->proxy = static_cast<wl_output*>(connection_->bindName(name, &wl_output_interface, 2));
  if (!output->proxy) return;
  static const wl_output_listener listener = [] {
    wl_output_listener l{};
    l.geometry = [](void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*, const char*,
                     int32_t transform) {
        auto* o = static_cast<Output*>(data);
        o->x = x;
        o->y = y;
        o->transform = transform;
      };
    l.mode = [](void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
        auto* o = static_cast<Output*>(data);
        if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
        o->modeWidth = width;
        o->modeHeight = height;
      };
    l.done = [](void*, wl_output*) {};
    l.scale = [](void* data, wl_output*, int32_t factor) { static_cast<Output*>(data)->scale = std::max(1, factor); };
    return l;
  }();
  wl_output_add_listener(output->proxy, &listener, output.get());
  outputs_.push_back(std::move(output));
}

void State::close(bool fallBack) {
  if (!connection_) return;
  // The connection has said that it is gone.
  for (LayerSurface* surface : std::set<LayerSurface*>(surfaces_)) {
    if (fallBack) {
      surface->fallBack("");
    } else {
      surface->drop();
    }
  }
  connection_->removeLostListener(lostListener_);
  connection_->removeGlobalListener(globalListener_);
  cursorBuffer_.reset();
  if (cursor_) wl_surface_destroy(cursor_);
  if (pointer_) wl_pointer_destroy(pointer_);
  if (seat_) wl_seat_destroy(seat_);
  for (auto& output : outputs_) wl_output_destroy(output->proxy);
  outputs_.clear();
  if (shell_) wl_proxy_destroy(shell_);
  if (shm_) wl_shm_destroy(shm_);
  if (compositor_) wl_compositor_destroy(compositor_);
  cursor_ = nullptr;
  pointer_ = nullptr;
  seat_ = nullptr;
  shell_ = nullptr;
  shm_ = nullptr;
  compositor_ = nullptr;
  focus_ = nullptr;
  connection_ = nullptr;
}

LayerSurface* State::surfaceOf(wl_surface* surface) const {
  if (!surface) return nullptr;
  for (LayerSurface* s : surfaces_) {
    if (s->surface() == surface) return s;
  }
  return nullptr;
}

void State::onCapabilities(void* data, wl_seat* seat, uint32_t capabilities) {
  auto* self = static_cast<State*>(data);
  const bool pointer = capabilities & WL_SEAT_CAPABILITY_POINTER;
  if (pointer && !self->pointer_) {
    self->pointer_ = wl_seat_get_pointer(seat);
    static const wl_pointer_listener listener = [] {
      wl_pointer_listener l{};
      l.enter = &State::onEnter;
      l.leave = &State::onLeave;
      l.motion = &State::onMotion;
      l.button = &State::onButton;
      l.axis = [](void*, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) {};
      return l;
    }();
    wl_pointer_add_listener(self->pointer_, &listener, self);
  } else if (!pointer && self->pointer_) {
    wl_pointer_destroy(self->pointer_);
    self->pointer_ = nullptr;
    self->focus_ = nullptr;
  }
}

// The compositor shows no cursor over a surface until its client gives one: an arrow, drawn
// here, with its tip at the pointer.
// Drawn at the highest scale of the outputs (the compositor scales it down on the others),
// where the compositor takes a buffer scale.
void State::setCursor(uint32_t serial) {
  if (!cursor_) {
    int scale = 1;
    if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(compositor_)) >= 3) {
      for (const auto& output : outputs_) scale = std::max(scale, std::min(output->scale, 4));
    }
    cursorBuffer_ = Buffer::make(shm_, QSize(16, 24) * scale);
    if (!cursorBuffer_) return;
    QImage image(cursorBuffer_->pixels, 16 * scale, 24 * scale, 16 * scale * 4, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath arrow;
    arrow.moveTo(1, 1);
    arrow.lineTo(1, 18);
    arrow.lineTo(5.5, 14);
    arrow.lineTo(8.5, 21);
    arrow.lineTo(11, 20);
    arrow.lineTo(8, 13);
    arrow.lineTo(13.5, 13);
    arrow.closeSubpath();
    p.fillPath(arrow, Qt::black);
    p.setPen(QPen(Qt::white, 1));
    p.drawPath(arrow);
    p.end();
    cursor_ = wl_compositor_create_surface(compositor_);
    if (scale > 1) wl_surface_set_buffer_scale(cursor_, scale);
    wl_surface_attach(cursor_, cursorBuffer_->proxy, 0, 0);
    wl_surface_damage(cursor_, 0, 0, 16, 24);
    wl_surface_commit(cursor_);
  }
  wl_pointer_set_cursor(pointer_, serial, cursor_, 1, 1);
}

void State::onEnter(void* data, wl_pointer*, uint32_t serial, wl_surface* surface, wl_fixed_t x, wl_fixed_t y) {
  auto* self = static_cast<State*>(data);
  self->focus_ = self->surfaceOf(surface);
  if (!self->focus_) return;
  self->setCursor(serial);
  self->focus_->pointerMoved(QPointF(wl_fixed_to_double(x), wl_fixed_to_double(y)), 0);
}

void State::onLeave(void* data, wl_pointer*, uint32_t, wl_surface*) {
  auto* self = static_cast<State*>(data);
  if (self->focus_) self->focus_->pointerLeft();
  self->focus_ = nullptr;
}

void State::onMotion(void* data, wl_pointer*, uint32_t time, wl_fixed_t x, wl_fixed_t y) {
  auto* self = static_cast<State*>(data);
  if (self->focus_) {
    self->focus_->pointerMoved(QPointF(wl_fixed_to_double(x), wl_fixed_to_double(y)), time);
  }
}

void State::onButton(void* data, wl_pointer*, uint32_t, uint32_t time, uint32_t button, uint32_t state) {
  auto* self = static_cast<State*>(data);
  if (!self->focus_) return;
  const Qt::MouseButton which = button == kButtonLeft     ? Qt::LeftButton
                                : button == kButtonRight  ? Qt::RightButton
                                : button == kButtonMiddle ? Qt::MiddleButton
                                                          : Qt::NoButton;
  if (which == Qt::NoButton) return;
  LayerSurface* focus = self->focus_;
  focus->pointer(state == WL_POINTER_BUTTON_STATE_PRESSED ? QEvent::MouseButtonPress : QEvent::MouseButtonRelease,
                 which, time);
}

class WaylandLayerPanels final : public LayerPanels {
 public:
  explicit WaylandLayerPanels(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~WaylandLayerPanels() override { state_->close(false); }

  desktop::PanelSurfaces surfaces() override {
    return [state = state_](QWidget& widget) -> std::unique_ptr<desktop::PanelSurface> {
      if (!state->alive()) return nullptr;
      return std::make_unique<LayerSurface>(state, widget);
    };
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<LayerPanels> LayerPanels::create(WaylandConnection& connection, std::function<bool()> pointerKnown,
                                                 std::string& error) {
  auto state = std::make_shared<State>(connection, std::move(pointerKnown));
  if (!state->open(error)) {
    state->close(false);
    return nullptr;
  }
  return std::make_unique<WaylandLayerPanels>(std::move(state));
}

}  // namespace mv::wayland
