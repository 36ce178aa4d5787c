/*
 * Runs the process's X connection: probes it, posts fake input through it, collects its errors and
 * hands its events on from Qt's event loop. open comes first, and attachToEventLoop later, once
 * the Qt application object exists. From then on socket activity or a non-empty Xlib queue leads
 * to dispatchPending, which tells keymap listeners about foreign mapping changes and passes each
 * event to the handler. The static error handler finds the session through gSession.
 */
#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSocketNotifier>

// After Qt: Xlib's macros (None, Bool, KeyPress...) would break Qt's headers.
#include "platform/linux/x11_session.h"

#include <X11/keysym.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdio>

namespace mv::linux_platform {

namespace {
// Xlib's error handler is process-wide; the one session of the process is where it reports.
X11Session* gSession = nullptr;
}  // namespace

// Records are appended in time order, so the oldest sits in front and the loop can stop at the
// first one still alive. A record aged exactly 500 ms is kept.
void PostedInputLog::expire(Clock::time_point now) {
  while (!records_.empty() && now - records_.front().at > kLifetime) records_.pop_front();
}

void PostedInputLog::remember(InputKind kind, unsigned detail, Clock::time_point now) {
  expire(now);
  records_.push_back(Record{kind, detail, now});
}

bool PostedInputLog::claim(InputKind kind, unsigned detail, Clock::time_point now) {
  expire(now);
  // The oldest match is taken, so two identical clicks leave two records and need two claims to
  // use them up.
  auto it = std::find_if(records_.begin(), records_.end(),
                         [&](const Record& r) { return r.kind == kind && r.detail == detail; });
  if (it == records_.end()) return false;
  records_.erase(it);
  return true;
}

std::unique_ptr<X11Session> X11Session::open(std::string& error) {
  if (gSession) {
    error = "the X connection is already open in this process";
    return nullptr;
  }
  const char* name = XDisplayName(nullptr);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    if (!name || !*name) {
      error = "cannot open the X display: DISPLAY is not set (Murmurvane needs an X11 session)";
    } else {
      error = std::string("cannot open the X display \"") + name + "\" (is an X server running there?)";
    }
    return nullptr;
  }
  std::unique_ptr<X11Session> session(new X11Session(display));  // closes the display on failure
  int event = 0, firstError = 0;
  int major = 2, minor = 2;
  // XIQueryVersion overwrites major and minor with what the server answers, which is why they are
  // compared after the call: 2.1 is refused, 2.2 accepted.
  if (!XQueryExtension(display, "XInputExtension", &session->xinputOpcode_, &event, &firstError) ||
      XIQueryVersion(display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2)) {
    error = "the X server lacks XInput 2.2, which watching the mouse needs";
    return nullptr;
  }
  int testMajor = 0, testMinor = 0;
  if (!XTestQueryExtension(display, &event, &firstError, &testMajor, &testMinor)) {
    error = "the X server lacks the XTEST extension, which posting input needs";
    return nullptr;
  }
  // Set only after both probes pass. A session that failed a probe therefore leaves the error
  // handler alone in its destructor and just closes the display.
  gSession = session.get();
  session->previousHandler_ = XSetErrorHandler(&X11Session::onError);
  return session;
}

X11Session::X11Session(Display* display) : display_(display) {}

X11Session::~X11Session() {
  // The notifier watches the connection's socket and its callbacks use this session, so it has to
  // go before the display is closed.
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
    if (gSession->trapping_) {
      // Later errors often follow from the first, so only the first code is kept.
      if (gSession->trappedError_ == Success) gSession->trappedError_ = error->error_code;
      return 0;
    }
    char text[160];
    XGetErrorText(display, error->error_code, text, sizeof text);
    std::fprintf(stderr, "murmurvane: X error %s (request %d.%d)\n", text, error->request_code, error->minor_code);
    return 0;
  }
  return gSession && gSession->previousHandler_ ? gSession->previousHandler_(display, error) : 0;
}

// Calls can nest. The opening XSync delivers pending errors to the outer trap before its code is
// saved, and the inner call then starts from Success. If the outer requests had already caused
// error 3, the outer call still returns 3, whatever the inner one finds.
int X11Session::trapErrors(const std::function<void()>& requests) {
  XSync(display_, False);  // earlier errors are not this caller's
  const bool outer = trapping_;
  const int outerError = trappedError_;
  trapping_ = true;
  trappedError_ = Success;
  requests();
  // Errors arrive asynchronously; this wait brings them in while the trap is still set.
  XSync(display_, False);
  const int result = trappedError_;
  trapping_ = outer;
  trappedError_ = outer ? outerError : Success;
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
  // An empty range proves nothing about ownership, so it counts as a foreign change.
  if (count <= 0) return false;
  for (int k = first; k < first + count; ++k) {
    // One foreign keycode is enough: with 200 and 201 owned, a change of three keycodes from 200
    // includes 202 and is reported to the listeners.
    if (std::find(ownKeycodes_.begin(), ownKeycodes_.end(), k) == ownKeycodes_.end()) return false;
  }
  return true;
}

void X11Session::fakeMotion(int rootX, int rootY) {
  XTestFakeMotionEvent(display_, DefaultScreen(display_), rootX, rootY, CurrentTime);
}

void X11Session::fakeButton(unsigned button, bool press) {
  // Recorded before the request is made, so the record exists by the time the echo can be read.
  posted_.remember(press ? InputKind::kButtonPress : InputKind::kButtonRelease, button);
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
  return state;
}

unsigned X11Session::numLockMask() {
  const KeyCode numLock = XKeysymToKeycode(display_, XK_Num_Lock);
  std::unique_ptr<XModifierKeymap, int (*)(XModifierKeymap*)> map(XGetModifierMapping(display_), &XFreeModifiermap);
  // Unused slots of the modifier map hold 0, so a missing NumLock key, also 0, would match them
  // and yield a false mask.
  if (!map || !numLock) return 0;
  unsigned mask = 0;
  for (int modifier = 0; modifier < 8; ++modifier) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      // The map has eight rows of max_keypermod keycodes, one row per modifier. NumLock found in
      // row 4 gives 1 << 4 = 16, which is Mod2Mask.
      if (map->modifiermap[modifier * map->max_keypermod + k] == numLock) mask |= 1u << modifier;
    }
  }
  return mask;
}

void X11Session::attachToEventLoop() {
  // Qt's X connection installs its own process-wide error handler when the application object
  // is made, after this session was opened: take ours back, handing on errors of other displays.
  if (auto previous = XSetErrorHandler(&X11Session::onError); previous != &X11Session::onError) {
    // The comparison above keeps onError from being stored as its own predecessor, which would
    // make it call itself endlessly for an error of another display.
    previousHandler_ = previous;
  }
  auto* notifier = new QSocketNotifier(ConnectionNumber(display_), QSocketNotifier::Read);
  // Replaces any earlier notifier. Both connections below use the notifier as their context
  // object, so they end when it is destroyed.
  notifier_.reset(notifier);
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [this] { dispatchPending(); });
  // A round trip (XSync, a query) can read events into Xlib's queue without the socket ever
  // becoming readable again: look at the queue whenever the loop is about to sleep.
  if (auto* dispatcher = QAbstractEventDispatcher::instance()) {
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, notifier, [this] {
      if (XEventsQueued(display_, QueuedAlready) > 0) dispatchPending();
    });
  }
}

void X11Session::dispatchPending() {
  // XPending flushes requests and reads what has arrived without waiting, so XNextEvent does not
  // block here.
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      // Only MappingKeyboard carries a keycode range; other requests, such as a modifier change,
      // are reported to the listeners.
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
  // False keeps the events in the queue; True would discard them.
  XSync(display_, False);
  dispatchPending();
}

}  // namespace mv::linux_platform
