#pragma once

#include <X11/Xlib.h>

#include "platform/linux/linux_coordinates.h"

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

// Remembers the buttons the program posted, so the tap can recognise them when they come back.
// The program posts through the core pointer's XTEST device, which other clients' XTest input
// (xdotool, and all input under Xvfb) shares: an event of any other device is never ours, and
// on that device a record tells. Events carry the serial of the last request of ours the server
// had handled when it sent them, so an event with a serial below a post's came before that post;
// the server sends the echo of a post while it handles the post, ahead of anything later. The
// first matching event of the posting device at or after a post's serial is therefore its echo.
// A record whose echo never comes (no raw events were selected) goes after kLifetime.
class PostedInputLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kLifetime{5000};

  // The device the program's posts come from; while it is unknown (0) any device may be.
  void setPostingDevice(int device) { postingDevice_ = device; }
  int postingDevice() const { return postingDevice_; }
  void remember(InputKind kind, unsigned detail, unsigned long serial, Clock::time_point now = Clock::now());
  // True when an event of this kind and detail, from `device` and sent at `serial`, is the echo
  // of a post; that post's record is used up, so each post marks at most one event.
  bool claim(InputKind kind, unsigned detail, int device, unsigned long serial, Clock::time_point now = Clock::now());

 private:
  struct Record {
    InputKind kind;
    unsigned detail;
    unsigned long serial;
    Clock::time_point at;
  };
  void expire(Clock::time_point now);
  std::deque<Record> records_;
  int postingDevice_ = 0;
};

// The core pointer's position in root coordinates and its button and modifier mask.
struct PointerState {
  int x = 0;
  int y = 0;
  unsigned mask = 0;
  bool overWindow = false;  // a child of the root window is under the pointer
  unsigned othersHeld = 0;  // what the user's devices hold (heldByOtherDevices), when asked for
};

// The grabs of the tap get in the way of what the program posts: a middle click posted while
// the passive middle-button grab is in place would come straight back to the tap. Every post is
// bracketed with suspend and resume; the X server handles one connection's requests in order,
// and those of one batch without another client's between them, so the posted event finds the
// grab gone and nothing else does.
class GrabControl {
 public:
  virtual ~GrabControl() = default;
  // `held`: the core pointer's mask read just before a pointer post (0 for keys). A grab that
  // came with a press is over at the server once no button is held, whatever the tap has read.
  virtual void suspendFor(InputKind kind, unsigned detail, unsigned held) = 0;
  // With `after`, reads the pointer's state, the user's devices' buttons included, into it in
  // the same batch as the post and the grabs taken back: what the server had right after them.
  virtual void resume(PointerState* after) = 0;
};

// The one X connection of the process: opened and probed at creation (display, XInput 2.2,
// XTest), closed at destruction. Everything runs on the main thread, but for the tap's press
// deadline, which may send one request from its own thread under XLockDisplay (the connection
// is opened after XInitThreads). X errors never end the
// process: an error inside trapErrors is returned to its caller, any other one is relayed to
// standard error in one line with the libraries' messages (--verbose).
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
  // Runs at the start of every dispatch, before the events: before each job of the main loop
  // too, which dispatches first. One: the tap's, which takes notice of what its deadline did.
  void setBeforeDispatch(std::function<void()> hook) { beforeDispatch_ = std::move(hook); }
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

  // Button posts, bracketed by the grab control. A press of a button that the core pointer has
  // down already, from another of its devices (a mouse the user holds), is lost in that press,
  // and so is its release: nobody sees either. So a press goes only while its button is up. A
  // click goes out in one batch that ends with a look at the pointer: the button still down
  // then means another device held it all along, and nothing arrived. kHeld: try again later.
  enum class Post { kSent, kHeld };
  Post tryPostClick(unsigned button, RootPoint from, RootPoint to);
  Post tryPostPress(unsigned button, RootPoint at);
  void postRelease(unsigned button, RootPoint at);
  // tryPostClick again after short pauses while the button is held, for at most `patience`;
  // false, with one line on standard error, when it stays held. For the user's own click, which
  // the agent held back and now replays.
  bool postClick(unsigned button, RootPoint from, RootPoint to, std::chrono::milliseconds patience);
  // What was given up because another device held its button: the user's click replayed by
  // postClick, or a click or press that the program made of its own.
  enum class Held { kReplayedClick, kClick, kPress };
  // The line on standard error for a post given up that way: what was lost and what the user
  // may do.
  static void reportHeld(Held what, unsigned button);

  // The pointer's position and state now.
  using PointerState = linux_platform::PointerState;
  PointerState queryPointer();
  // The buttons (as a core state mask) that the user's pointer devices hold down now: every
  // slave pointer's but the one the program posts through. Unlike the core pointer's, their
  // state is current while a grab holds the pointer frozen.
  unsigned heldByOtherDevices();
  // The pointer's state with othersHeld, both read in one batch.
  PointerState queryPointerAndDevices();
  // The modifier mask that NumLock sets in event states now (0 when no key is NumLock).
  unsigned numLockMask();

  // Watches the connection from the Qt event loop of the calling thread and dispatches events
  // as they arrive, including those Xlib has already read into its queue.
  void attachToEventLoop();
  void dispatchPending();
  // Reads, with a round trip, everything the server has sent this connection so far and
  // dispatches it: whatever the server did before the call is handled before it returns.
  void catchUp();

  // Runs `requests`, waits for the server to handle them (unless their last one had an answer),
  // and returns the first X error code they caused (Success when none). Errors of earlier
  // requests are told apart by their serial, so nothing waits before `requests` go: they follow
  // what is buffered, in the same batch.
  int trapErrors(const std::function<void()>& requests);

 private:
  explicit X11Session(Display* display);
  static int onError(Display* display, XErrorEvent* error);

  Display* display_;
  int xinputOpcode_ = 0;
  PostedInputLog posted_;
  GrabControl* grabControl_ = nullptr;
  std::function<void(XEvent&)> handler_;
  std::function<void()> beforeDispatch_;
  std::vector<std::pair<int, std::function<void()>>> keymapListeners_;
  int nextListenerId_ = 1;
  std::vector<int> ownKeycodes_;
  std::unique_ptr<QObject> notifier_;
  struct Trap {
    unsigned long firstSerial;
    int error;
  };
  std::vector<Trap> traps_;  // innermost last
  int (*previousHandler_)(Display*, XErrorEvent*) = nullptr;
};

}  // namespace mv::linux_platform
