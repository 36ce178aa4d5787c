#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <vector>

#include "platform/evdev/input_frames.h"
#include "platform/events.h"
#include "platform/geometry.h"

namespace mv::evdev {

// What the filter is told, in the seam's words for the buttons.
struct FilterEvent {
  enum Kind { kButtonDown, kButtonUp, kDrag, kKeyDown };
  Kind kind = kButtonDown;
  Button button = Button::kLeft;  // buttons and drags (the middle button's)
  uint16_t key = 0;  // kKeyDown: the kernel's key code
  Point location;    // event coordinates
  // Whether the verdict counts: false for what already went out, and for drags.
  bool asks = false;
  // A drag of a held press: `location` is the press's plus the device's own motion since.
  bool sinceHeldPress = false;
  friend bool operator==(const FilterEvent&, const FilterEvent&) = default;
};

class RouterFilter {
 public:
  virtual ~RouterFilter() = default;
  // True when the filter swallows `event`. It may call back into the router (letPressThrough,
  // keepPress) before it answers.
  virtual bool swallows(const FilterEvent& event) = 0;
  // Where the pointer is now, in event coordinates.
  virtual Point pointer() = 0;
  // The filter's say was taken away for a while (its verdicts came too late): a held press
  // went on as it came, and what it was told of the buttons may have missed releases.
  virtual void givenUp() {}
};

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // The frame goes out now, through the output that stands for frame.source.
  virtual void emit(const Frame& frame) = 0;
  // drain() is due on the main thread.
  virtual void wakeMain() = 0;
};

enum class SourceKind { kPointer, kKeyboard };

// Decides what becomes of each frame of the devices the agent has taken, in the order they came.
//
// A frame the filter has a say in (a middle button, a left button while a middle press is the
// filter's, a key of interest, or anything behind such a frame) waits for the main thread's
// drain(), which asks the filter and passes on what it lets through. Every other frame goes out
// at once, from the caller's thread; the filter is told of its buttons (left, side) and of the
// pointer's motion while the middle button is down afterwards, in order, and cannot stop them.
//
// A middle press the filter swallows is held back with everything after it (motion, buttons,
// wheel) until letPressThrough() (the press and all behind it go out as they came) or
// keepPress() (the press and its release never go out; the rest does). While it is held the
// pointer does not move for the desktop, so drags are told at the press's position plus the
// device's own motion since (unaccelerated units). A button press or key the filter swallows
// goes nowhere, and neither does its release or autorepeat; a release always goes out when its
// press did.
//
// Not thread-safe: the caller serialises every call (the filter's calls back come on the same
// thread, inside drain()).
class FrameRouter {
 public:
  FrameRouter(RouterFilter& filter, FrameSink& sink) : filter_(filter), sink_(sink) {}

  void onFrame(Frame frame, SourceKind kind);
  void drain();

  bool letPressThrough();
  void keepPress();

  // Off: nothing is asked or told, everything goes out as it comes; a held press goes on.
  void setFiltering(bool on);
  void setKeyInterest(const std::vector<uint16_t>& keys) { interest_ = {keys.begin(), keys.end()}; }
  bool holding() const { return held_.has_value(); }

 private:
  struct Pending {
    Frame frame;
    SourceKind kind;
    bool decides;  // the filter's verdicts apply; else it went out already and is only told
  };
  struct Queued {
    Frame frame;
    std::vector<uint16_t> swallowed;  // presses the filter swallowed
  };
  struct Held {
    Frame press;  // the frame of the middle press
    Point origin;
    Point moved;  // the device's motion since the press
    std::vector<Queued> behind;
  };

  bool needsVerdict(const Frame& frame, SourceKind kind) const;
  bool hasNews(const Frame& frame, SourceKind kind) const;
  // Tells the filter of `frame`'s buttons, keys and motion; the presses it swallowed, unless
  // the frame went out or into a held press meanwhile.
  std::vector<uint16_t> tell(const Frame& frame, SourceKind kind, bool decides);
  void decide(Pending& item);
  void pass(const Frame& frame, const std::vector<uint16_t>& swallowed);
  void release(bool keep);

  RouterFilter& filter_;
  FrameSink& sink_;
  bool filtering_ = true;
  std::set<uint16_t> interest_;
  std::deque<Pending> pending_;
  int deciding_ = 0;                 // items of pending_ that decide
  std::optional<Held> held_;
  std::set<uint16_t> swallowedDown_;  // pressed, swallowed, not released yet
  bool middleDown_ = false;           // as the filter was told
  bool draining_ = false;
  const Frame* current_ = nullptr;    // being decided
  bool currentGone_ = false;          // ... and out already, or the held press
};

}  // namespace mv::evdev
