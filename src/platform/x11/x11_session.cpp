#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSocketNotifier>

// After Qt: Xlib's macros (None, Bool, KeyPress...) would break Qt's headers.
#include "platform/x11/x11_session.h"

#include <X11/keysym.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <string>
#include <thread>

#if MURMURVANE_TEST_HOOKS
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#endif

#include "platform/linux/stderr_lines.h"
#include "platform/x11/x11_supervisor.h"

namespace mv::linux_platform {

namespace {
// Xlib's error handler is process-wide; the one session of the process is where it reports.
X11Session* gSession = nullptr;

// The XTEST device of the core pointer (the first master pointer), through which the program's
// XTest input comes; 0 when the server names none.
int postingDevice(Display* display) {
  const Atom mark = XInternAtom(display, "XTEST Device", True);
  if (mark == None) return 0;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  int core = 0;
  for (int i = 0; i < count && !core; ++i) {
    if (devices[i].use == XIMasterPointer) core = devices[i].deviceid;
  }
  int found = 0;
  for (int i = 0; i < count && !found; ++i) {
    if (devices[i].use != XISlavePointer || devices[i].attachment != core) continue;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XIGetProperty(display, devices[i].deviceid, mark, 0, 1, False, AnyPropertyType, &type, &format, &items,
                      &after, &data) == Success &&
        type != None) {
      found = devices[i].deviceid;
    }
    if (data) XFree(data);
  }
  XIFreeDeviceInfo(devices);
  return found;
}
}  // namespace

void PostedInputLog::expire(Clock::time_point now) {
  while (!records_.empty() && now - records_.front().at > kLifetime) records_.pop_front();
}

void PostedInputLog::remember(InputKind kind, unsigned detail, unsigned long serial, Clock::time_point now) {
  expire(now);
  records_.push_back(Record{kind, detail, serial, now});
}

bool PostedInputLog::claim(InputKind kind, unsigned detail, int device, unsigned long serial,
                           Clock::time_point now) {
  expire(now);
  if (postingDevice_ != 0 && device != postingDevice_) return false;
  auto it = std::find_if(records_.begin(), records_.end(), [&](const Record& r) {
    return r.kind == kind && r.detail == detail && r.serial <= serial;
  });
  if (it == records_.end()) return false;
  records_.erase(it);
  return true;
}

std::unique_ptr<X11Session> X11Session::open(std::string& error) {
  if (gSession) {
    error = "the X connection is already open in this process";
    return nullptr;
  }
  // Before any other Xlib call of the process: the tap's deadline reaches this connection from
  // a thread of its own.
  XInitThreads();
  const char* name = XDisplayName(nullptr);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    if (!name || !*name) {
      error = "cannot open the X display: DISPLAY is not set (start Murmurvane inside an X11 session)";
    } else {
      error = std::string("cannot open the X display \"") + name + "\" (is an X server running there?)";
    }
    return nullptr;
  }
  std::unique_ptr<X11Session> session(new X11Session(display));  // closes the display on failure
  int event = 0, firstError = 0;
  int major = 2, minor = 2;
  if (!XQueryExtension(display, "XInputExtension", &session->xinputOpcode_, &event, &firstError) ||
      XIQueryVersion(display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2)) {
    error = "the X server lacks XInput 2.2, which Murmurvane needs to watch the mouse";
    return nullptr;
  }
  int testMajor = 0, testMinor = 0;
  if (!XTestQueryExtension(display, &event, &firstError, &testMajor, &testMinor)) {
    error = "the X server lacks the XTEST extension, which Murmurvane needs to pass clicks and keys on";
    return nullptr;
  }
  session->posted_.setPostingDevice(postingDevice(display));
  shareXConnection(ConnectionNumber(display));
  gSession = session.get();
  session->previousHandler_ = XSetErrorHandler(&X11Session::onError);
  return session;
}

X11Session::X11Session(Display* display) : display_(display) {}

X11Session::~X11Session() {
  notifier_.reset();
  if (gSession == this) {
    XSync(display_, False);  // errors of the last requests still come here
    XSetErrorHandler(previousHandler_);
    gSession = nullptr;
  }
  XCloseDisplay(display_);
}

int X11Session::onError(Display* display, XErrorEvent* error) {
  if (gSession && gSession->display_ == display) {
    // The innermost trap whose requests the failed one is among.
    for (auto trap = gSession->traps_.rbegin(); trap != gSession->traps_.rend(); ++trap) {
      if (error->serial < trap->firstSerial) continue;
      if (trap->error == Success) trap->error = error->error_code;
      return 0;
    }
    // The failed request is dropped and the agent carries on: only a matter for --verbose.
    char text[160];
    XGetErrorText(display, error->error_code, text, sizeof text);
    relay("X server", std::string(text) + " (request " + std::to_string(error->request_code) + "." +
                          std::to_string(error->minor_code) + ")");
    return 0;
  }
  return gSession && gSession->previousHandler_ ? gSession->previousHandler_(display, error) : 0;
}

int X11Session::trapErrors(const std::function<void()>& requests) {
  traps_.push_back(Trap{NextRequest(display_), Success});
  requests();
  // A reply to the last request means the server has handled them all, errors come first.
  if (LastKnownRequestProcessed(display_) + 1 != NextRequest(display_)) XSync(display_, False);
  const int result = traps_.back().error;
  traps_.pop_back();
  return result;
}

int X11Session::addKeymapListener(std::function<void()> listener) {
  keymapListeners_.emplace_back(nextListenerId_, std::move(listener));
  return nextListenerId_++;
}

void X11Session::removeKeymapListener(int id) {
  std::erase_if(keymapListeners_, [id](const auto& entry) { return entry.first == id; });
}

bool X11Session::isOwnKeymapChange(int first, int count) const {
  if (count <= 0) return false;
  for (int k = first; k < first + count; ++k) {
    if (std::find(ownKeycodes_.begin(), ownKeycodes_.end(), k) == ownKeycodes_.end()) return false;
  }
  return true;
}

void X11Session::fakeMotion(int rootX, int rootY) {
  XTestFakeMotionEvent(display_, DefaultScreen(display_), rootX, rootY, CurrentTime);
}

void X11Session::fakeButton(unsigned button, bool press) {
  posted_.remember(press ? InputKind::kButtonPress : InputKind::kButtonRelease, button, NextRequest(display_));
  XTestFakeButtonEvent(display_, button, press ? True : False, CurrentTime);
}

void X11Session::fakeKey(unsigned keycode, bool press) {
  XTestFakeKeyEvent(display_, keycode, press ? True : False, CurrentTime);
}

X11Session::PointerState X11Session::queryPointer() {
  PointerState state;
  Window rootWindow = 0, child = 0;
  int windowX = 0, windowY = 0;
  XQueryPointer(display_, root(), &rootWindow, &child, &state.x, &state.y, &windowX, &windowY, &state.mask);
  state.overWindow = child != None;
  return state;
}

namespace {

unsigned buttonMask(unsigned button) { return button >= 1 && button <= 5 ? Button1Mask << (button - 1) : 0; }

// Short pauses, longer each time: another device's release is due soon in a burst of input,
// later in a user's hold.
class Patience {
 public:
  explicit Patience(std::chrono::milliseconds total) : deadline_(std::chrono::steady_clock::now() + total) {}
  // False once the time is up; otherwise pauses and returns true.
  bool pause() {
    if (std::chrono::steady_clock::now() >= deadline_) return false;
    std::this_thread::sleep_for(pause_);
    pause_ = std::min(pause_ * 2, std::chrono::microseconds(4000));
    return true;
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::microseconds pause_{100};
};

}  // namespace

X11Session::Post X11Session::tryPostClick(unsigned button, RootPoint from, RootPoint to) {
  const unsigned mask = buttonMask(button);
  const PointerState before = queryPointer();
  if (before.mask & mask) return Post::kHeld;
  if (grabControl_) grabControl_->suspendFor(InputKind::kButtonPress, button, before.mask);
  fakeMotion(from.x, from.y);
  fakeButton(button, true);
  fakeMotion(to.x, to.y);
  fakeButton(button, false);
  PointerState after;
  if (grabControl_) {
    grabControl_->resume(&after);
  } else {
    after = queryPointerAndDevices();
  }
  // Still down: another device held it, and the click went into that press; or someone's
  // synchronous grab (a window manager's, on the window clicked) holds the pointer, and the
  // release waits in the server's queue. Only the user's devices tell the two apart.
  return (after.mask & mask) && (after.othersHeld & mask) ? Post::kHeld : Post::kSent;
}

X11Session::PointerState X11Session::queryPointerAndDevices() {
  const unsigned others = heldByOtherDevices();
  PointerState state = queryPointer();
  state.othersHeld = others;
  return state;
}

unsigned X11Session::heldByOtherDevices() {
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
  unsigned mask = 0;
  for (int i = 0; i < count; ++i) {
    const XIDeviceInfo& device = devices[i];
    if (device.use != XISlavePointer || device.deviceid == posted_.postingDevice()) continue;
    for (int c = 0; c < device.num_classes; ++c) {
      if (device.classes[c]->type != XIButtonClass) continue;
      const auto* buttons = reinterpret_cast<const XIButtonClassInfo*>(device.classes[c]);
      for (int b = 1; b <= 5 && b < buttons->state.mask_len * 8; ++b) {
        if (XIMaskIsSet(buttons->state.mask, b)) mask |= buttonMask(static_cast<unsigned>(b));
      }
    }
  }
  XIFreeDeviceInfo(devices);
  return mask;
}

X11Session::Post X11Session::tryPostPress(unsigned button, RootPoint at) {
  const PointerState before = queryPointer();
  if (before.mask & buttonMask(button)) return Post::kHeld;
  if (grabControl_) grabControl_->suspendFor(InputKind::kButtonPress, button, before.mask);
  fakeMotion(at.x, at.y);
  fakeButton(button, true);
  if (grabControl_) grabControl_->resume(nullptr);
  return Post::kSent;
}

bool X11Session::postClick(unsigned button, RootPoint from, RootPoint to, std::chrono::milliseconds patience) {
  Patience wait(patience);
  do {
    if (tryPostClick(button, from, to) == Post::kSent) return true;
  } while (wait.pause());
  reportHeld(Held::kReplayedClick, button);
  return false;
}

void X11Session::reportHeld(Held what, unsigned button) {
  const std::string number = std::to_string(button);
  const char* names[] = {"", "left", "middle", "right"};
  const std::string adjective = button >= 1 && button <= 3 ? names[button] : "button-" + number;
  const std::string held = button >= 1 && button <= 3 ? "the " + adjective + " button" : "button " + number;
  switch (what) {
    case Held::kReplayedClick:
      say("your " + adjective + " click did not reach the application because another mouse held " + held +
          " down; let go of it and click again");
      break;
    case Held::kClick:
      say("a " + adjective + " click the agent was making for you was dropped because another mouse kept " + held +
          " down; let go of it and try again");
      break;
    case Held::kPress:
      say("a " + adjective + " press the agent was making for you was dropped, and its release with it, because "
          "another mouse kept " + held + " down; let go of it and try again");
      break;
  }
}

void X11Session::postRelease(unsigned button, RootPoint at) {
  if (grabControl_) grabControl_->suspendFor(InputKind::kButtonRelease, button, queryPointer().mask);
  fakeMotion(at.x, at.y);
  fakeButton(button, false);
  if (grabControl_) grabControl_->resume(nullptr);
}

unsigned X11Session::numLockMask() {
  const KeyCode numLock = XKeysymToKeycode(display_, XK_Num_Lock);
  std::unique_ptr<XModifierKeymap, int (*)(XModifierKeymap*)> map(XGetModifierMapping(display_), &XFreeModifiermap);
  if (!map || !numLock) return 0;
  unsigned mask = 0;
  for (int modifier = 0; modifier < 8; ++modifier) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[modifier * map->max_keypermod + k] == numLock) mask |= 1u << modifier;
    }
  }
  return mask;
}

#if MURMURVANE_TEST_HOOKS
namespace {
int gStallPipe[2] = {-1, -1};

void onStallSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(gStallPipe[1], &byte, 1);
}

// The main thread busy on request, as a slow clipboard owner or a model load makes it.
void installStallHook(QObject* parent) {
  if (gStallPipe[0] >= 0 || pipe2(gStallPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  ::signal(SIGUSR2, onStallSignal);
  auto* notifier = new QSocketNotifier(gStallPipe[0], QSocketNotifier::Read, parent);
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
    char bytes[16];
    while (read(gStallPipe[0], bytes, sizeof bytes) > 0) {
    }
    const char* ms = std::getenv("MURMURVANE_TEST_STALL_MS");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms ? std::atoi(ms) : 3000));
  });
}
}  // namespace
#endif

void X11Session::attachToEventLoop() {
  // Qt's X connection installs its own process-wide error handler when the application object
  // is made, after this session was opened: take ours back, handing on errors of other displays.
  if (auto previous = XSetErrorHandler(&X11Session::onError); previous != &X11Session::onError) {
    previousHandler_ = previous;
  }
  auto* notifier = new QSocketNotifier(ConnectionNumber(display_), QSocketNotifier::Read);
  notifier_.reset(notifier);
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [this] { dispatchPending(); });
#if MURMURVANE_TEST_HOOKS
  installStallHook(notifier);
#endif
  // A round trip (XSync, a query) can read events into Xlib's queue without the socket ever
  // becoming readable again: look at the queue whenever the loop is about to sleep.
  if (auto* dispatcher = QAbstractEventDispatcher::instance()) {
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, notifier, [this] {
      if (XEventsQueued(display_, QueuedAlready) > 0) dispatchPending();
    });
  }
}

void X11Session::dispatchPending() {
  if (beforeDispatch_) beforeDispatch_();
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      const bool own = event.xmapping.request == MappingKeyboard &&
                       isOwnKeymapChange(event.xmapping.first_keycode, event.xmapping.count);
      if (!own) {
        auto listeners = keymapListeners_;  // a listener may remove itself
        for (auto& [id, listener] : listeners) listener();
      }
    }
    if (handler_) handler_(event);
  }
}

void X11Session::catchUp() {
  XSync(display_, False);
  dispatchPending();
}

}  // namespace mv::linux_platform
