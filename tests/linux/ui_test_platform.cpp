/*
 * Assembles the services the core needs so that tests can drive it on one Qt event loop. Windows,
 * pasteboard, status bar, sounds, login items and permissions come from the desktop factories,
 * while settings, locale and event taps are small substitutes, so saved preferences and the
 * machine's language don't affect a run. The constructor wires everything; afterwards posted work,
 * delayed work and timers all come back through the Qt event loop, so none of them runs until that
 * loop spins. The window and screen services share one coordinate mapping.
 */
#include "ui_test_platform.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <thread>

#include "platform/qt/canberra_sounds.h"
#include "platform/qt/no_speech.h"
#include "platform/qt/qt_clipboard.h"
#include "platform/qt/qt_status_bar.h"
#include "platform/qt/qt_system.h"
#include "platform/qt/xdg_login_items.h"
#include "platform/x11/xinput_permissions.h"

namespace mv::uitest {

namespace {

// A started timer owns itself through self_, so it goes on firing even if the caller drops the
// returned reference. That cycle ends when a single shot fires or when invalidate() is called; a
// repeating timer that is never invalidated is never freed.
class QtTestTimer final : public Timer {
 public:
  QtTestTimer(double interval, bool repeats, std::function<void(Timer&)> body) : body_(std::move(body)) {
    timer_ = new QTimer();
    // Whole milliseconds, rounded toward zero: 0.0015 s becomes 1 ms, and anything under 0.001 s
    // becomes 0.
    timer_->setInterval(static_cast<int>(interval * 1000));
    timer_->setSingleShot(!repeats);
    QObject::connect(timer_, &QTimer::timeout, timer_, [this] {
      // The run loop's reference keeps this alive while the body runs.
      std::shared_ptr<QtTestTimer> keep = self_;
      // Released before the body runs, so a single shot already reads as not valid inside its own
      // body, Qt having stopped it before the signal.
      if (timer_->isSingleShot()) self_.reset();
      body_(*this);
    });
  }
  ~QtTestTimer() override {
    // The last reference can go at the end of the timeout handler, while the QTimer is still
    // emitting, so deletion has to wait for the event loop.
    if (timer_) timer_->deleteLater();
  }
  void start(std::shared_ptr<QtTestTimer> self) {
    self_ = std::move(self);
    timer_->start();
  }
  void invalidate() override {
    if (timer_) timer_->stop();
    valid_ = false;
    // Must stay last: this may drop the final reference and destroy the object.
    self_.reset();
  }
  bool isValid() const override { return valid_ && timer_ && (timer_->isActive() || self_); }

 private:
  QPointer<QTimer> timer_;
  std::function<void(Timer&)> body_;
  std::shared_ptr<QtTestTimer> self_;
  bool valid_ = true;
};

class QtTestQueue final : public MainQueue, public Clock {
 public:
  void post(std::function<void()> work) override {
    // Queued even when called from the main thread, so post() returns before the work starts. The
    // application object must exist.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
  }
  void postAfter(double delay, std::function<void()> work) override {
    // A zero or negative delay still goes through the event loop and never runs the work inline.
    QTimer::singleShot(delay > 0 ? static_cast<int>(delay * 1000) : 0, QCoreApplication::instance(), std::move(work));
  }
  void postAfter(double delay, WorkItemRef item) override {
    postAfter(delay, [item] { item->perform(); });
  }
  TimerRef scheduleTimer(double interval, bool repeats, std::function<void(Timer&)> body) override {
    auto timer = std::make_shared<QtTestTimer>(interval, repeats, std::move(body));
    // The self-reference can be set only once a shared_ptr exists, hence a separate step after
    // construction.
    timer->start(timer);
    return timer;
  }
  TimePoint now() override {
    // Seconds on a steady clock: only differences mean anything, and changes to the system time
    // don't disturb them.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  void sleep(double seconds) override { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }
};

// Forwards the clock half of the queue.
class ClockOf final : public Clock {
 public:
  explicit ClockOf(Clock& clock) : clock_(clock) {}
  TimePoint now() override { return clock_.now(); }
  void sleep(double seconds) override { clock_.sleep(seconds); }

 private:
  Clock& clock_;
};

class MemoryDefaults final : public Defaults {
 public:
  std::optional<bool> boolForKey(std::string_view key) override { return get<bool>(key); }
  std::optional<double> doubleForKey(std::string_view key) override { return get<double>(key); }
  std::optional<std::string> stringForKey(std::string_view key) override { return get<std::string>(key); }
  void setBool(std::string_view key, bool value) override { values_[std::string(key)] = value; }
  void setDouble(std::string_view key, double value) override { values_[std::string(key)] = value; }
  void setString(std::string_view key, std::string_view value) override { values_[std::string(key)] = std::string(value); }

 private:
  template <class T>
  std::optional<T> get(std::string_view key) const {
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::nullopt;
    // The type must match the one stored, with no conversion: after setBool, doubleForKey for the
    // same key gives nullopt, as for a missing key.
    if (const T* v = std::get_if<T>(&it->second)) return *v;
    return std::nullopt;
  }
  std::map<std::string, std::variant<bool, double, std::string>> values_;
};

class FixedLocale final : public LocaleService {
 public:
  std::string currentIdentifier() override { return "en_US"; }
  std::optional<std::string> displayName(std::string_view) override { return std::nullopt; }
};

class NoTaps final : public EventTapService {
 public:
  std::shared_ptr<EventTap> createTap(EventKinds, EventTapCallback, void*) override { return nullptr; }
};

class QtTestScreens final : public Screens {
 public:
  explicit QtTestScreens(desktop::ScreenMapping& mapping) : mapping_(mapping) {}
  std::vector<Screen> screens() override {
    std::vector<Screen> out;
    QList<QScreen*> list = QGuiApplication::screens();
    QScreen* primary = QGuiApplication::primaryScreen();
    // The primary screen goes first because mainScreen() returns the front of this list.
    if (primary) list.removeAll(primary), list.prepend(primary);
    for (QScreen* s : list) out.push_back(Screen{convert(s->geometry()), convert(s->availableGeometry())});
    return out;
  }
  std::optional<Screen> mainScreen() override {
    auto all = screens();
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  Point mouseLocation() override { return mapping_.toCore(QPointF(QCursor::pos())); }

 private:
  Rect convert(const QRect& r) const {
    // The lower edge is top plus height, since QRect::bottom() is one less: a screen 800 high at
    // the origin gives 800, not 799.
    const Point bottomLeft = mapping_.toCore(QPointF(r.left(), r.top() + r.height()));
    return Rect{bottomLeft, Size{static_cast<double>(r.width()), static_cast<double>(r.height())}};
  }
  desktop::ScreenMapping& mapping_;
};

}  // namespace

std::optional<Event> RecordingPoster::createMouseEvent(const EventSource*, EventKind kind, Point location,
                                                       Button button) {
  return Event::mouse(kind, location, button);
}

std::optional<Event> RecordingPoster::createKeyboardEvent(const EventSource*, std::optional<Key> key, bool keyDown) {
  return Event::keyboard(key, keyDown);
}

TestPlatform::TestPlatform() : mapping(desktop::primaryScreenMapping()) {
  auto queue = std::make_unique<QtTestQueue>();
  // The clock keeps a reference to the queue object, which stays put when its unique_ptr is moved
  // on the next line.
  clock_ = std::make_unique<ClockOf>(*queue);
  queue_ = std::move(queue);
  defaults_ = std::make_unique<MemoryDefaults>();
  locale_ = std::make_unique<FixedLocale>();
  taps_ = std::make_unique<NoTaps>();
  screens_ = std::make_unique<QtTestScreens>(mapping);
  pasteboard_ = desktop::makeQtPasteboard();
  speech_ = desktop::makeNoSpeechService();
  audio_ = desktop::makeNoAudioService();
  sounds_ = desktop::makeCanberraSounds();
  windows_ = desktop::makeQtWindowSystem(mapping);
  statusBar_ = desktop::makeQtStatusBar();
  permissions_ = desktop::makeXInputPermissions();
  loginItems_ = desktop::makeXdgLoginItems();
  workspace_ = desktop::makeQtWorkspace();
  application_ = desktop::makeQtApplication();
}

TestPlatform::~TestPlatform() = default;

}  // namespace mv::uitest
