#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QObject;

namespace mv::linux_platform {

// What kind of input the program posts, in the X server's terms.
enum class InputKind { kButtonPress, kButtonRelease, kKeyPress, kKeyRelease };

// Remembers the buttons the program posted for a short time, so the tap can recognise them
// when they come back. Events that other clients post through XTest (xdotool, and all input
// under Xvfb) come from the same device as ours, so the device says nothing: a matching recent
// record does. Every posted button event comes back as a raw event within milliseconds and
// uses its record up there, so a record never outlives its own echo to mark a user's event.
class PostedInputLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kLifetime{500};

  void remember(InputKind kind, unsigned detail, Clock::time_point now = Clock::now());
  // True when a record of this kind and detail is still alive; that record is used up, so
  // each posted event marks at most one event that comes back.
  bool claim(InputKind kind, unsigned detail, Clock::time_point now = Clock::now());

 private:
  struct Record {
    InputKind kind;
    unsigned detail;
    Clock::time_point at;
  };
  void expire(Clock::time_point now);
  std::deque<Record> records_;
};

// The grabs of the tap get in the way of what the program posts: a middle click posted while
// the passive middle-button grab is in place would come straight back to the tap. The poster
// brackets every post with suspend and resume; the X server handles one connection's requests
// in order, so the posted event finds the grab gone.
class GrabControl {
 public:
  virtual ~GrabControl() = default;
  virtual void suspendFor(InputKind kind, unsigned detail) = 0;
  virtual void resume() = 0;
};

// The one X connection of the process: opened and probed at creation (display, XInput 2.2,
// XTest), closed at destruction. Everything runs on the main thread. X errors never end the
// process: an error inside trapErrors is returned to its caller, any other one is reported on
// standard error in one line.
class X11Session {
 public:
  // Null, with `error` set to a one-line message, when there is no display or it lacks
  // XInput 2.2 or XTest; nothing stays open then.
  static std::unique_ptr<X11Session> open(std::string& error);
  ~X11Session();
  X11Session(const X11Session&) = delete;
  X11Session& operator=(const X11Session&) = delete;

  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  int xinputOpcode() const { return xinputOpcode_; }
  PostedInputLog& posted() { return posted_; }

  // Set by the tap for its lifetime; null when there is none.
  void setGrabControl(GrabControl* control) { grabControl_ = control; }
  GrabControl* grabControl() const { return grabControl_; }

  // Receives every event read from the connection (after the keyboard mapping cache has been
  // refreshed for a MappingNotify). One handler: the tap.
  void setEventHandler(std::function<void(XEvent&)> handler) { handler_ = std::move(handler); }
  // Told of every change of the keyboard mapping that the program did not make itself, until
  // removed with the returned id.
  int addKeymapListener(std::function<void()> listener);
  void removeKeymapListener(int id);
  // The keycodes the program rebinds for typing: a MappingNotify that touches only these is
  // one of its own and is not passed on as a keymap change.
  void setOwnKeycodes(std::vector<int> keycodes) { ownKeycodes_ = std::move(keycodes); }
  bool isOwnKeymapChange(int first, int count) const;

  // XTest input; buttons are remembered in the posted log so that the tap knows them as the
  // program's own. Nothing is flushed: the caller flushes or syncs when its batch is complete.
  void fakeMotion(int rootX, int rootY);
  void fakeButton(unsigned button, bool press);
  void fakeKey(unsigned keycode, bool press);
  // The pointer's position in root coordinates and the button and modifier state now.
  struct PointerState {
    int x = 0;
    int y = 0;
    unsigned mask = 0;
  };
  PointerState queryPointer();
  // The modifier mask that NumLock sets in event states now (0 when no key is NumLock).
  unsigned numLockMask();

  // Watches the connection from the Qt event loop of the calling thread and dispatches events
  // as they arrive, including those Xlib has already read into its queue.
  void attachToEventLoop();
  void dispatchPending();
  // Reads, with a round trip, everything the server has sent this connection so far and
  // dispatches it: whatever the server did before the call is handled before it returns.
  void catchUp();

  // Runs `requests`, waits for the server to handle them, and returns the first X error code
  // they caused (Success when none).
  int trapErrors(const std::function<void()>& requests);

 private:
  explicit X11Session(Display* display);
  static int onError(Display* display, XErrorEvent* error);

  Display* display_;
  int xinputOpcode_ = 0;
  PostedInputLog posted_;
  GrabControl* grabControl_ = nullptr;
  std::function<void(XEvent&)> handler_;
  std::vector<std::pair<int, std::function<void()>>> keymapListeners_;
  int nextListenerId_ = 1;
  std::vector<int> ownKeycodes_;
  std::unique_ptr<QObject> notifier_;
  bool trapping_ = false;
  int trappedError_ = 0;
  int (*previousHandler_)(Display*, XErrorEvent*) = nullptr;
};

}  // namespace mv::linux_platform
