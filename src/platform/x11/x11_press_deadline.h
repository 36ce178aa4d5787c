#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace mv::linux_platform {

// The bound on how long the tap's synchronous grab may keep the pointer frozen for a press
// whose verdict is due. The tap decides on the main thread; anything that holds that thread
// (a clipboard owner that feeds slowly, a D-Bus call, drawing, a model load) would otherwise
// freeze the user's pointer for as long.
//
// A thread of its own, on an X connection of its own, watches the middle button's raw events,
// which the server sends while the pointer is frozen. A press is due for its verdict at its
// release, once the cursor has moved more than kDragDistance from it, or at the hold deadline
// (holdDelay after the press), whichever comes first. A press that the tap froze the pointer
// for and has not decided kPatience after it was due is let through from here (AllowEvents
// ReplayPointer on the tap's connection): the application gets the user's own click or drag
// as it would have without us. The tap hears of it through letGoUpTo() and `wake`, and tells
// the filter that its press is gone. A press during which the left button went down is a chord,
// whose verdict is known: it is kept from here instead (AsyncPointer), and the tap, when it
// comes to it, finds it kept and the left click in its grab.
//
// Presses are told apart by their server time and, as the input of a burst often shares one
// millisecond, their place among the presses of the user's devices at that time (PressId).
//
// A thread beside it sends the agent's heartbeat (sendHeartbeat) every 100 ms, with what the tap
// holds: a whole agent that stops sends none, and its supervisor takes over.
// A middle press of one of the user's devices (any but the program's posting device).
struct PressId {
  Time time = 0;
  unsigned nth = 0;  // presses of the user's devices before it at the same server time
  bool operator==(const PressId&) const = default;
};

// Numbers the user's middle presses of one stream of raw events, as PressId.
class PressCounter {
 public:
  PressId next(Time time) {
    nth_ = counted_ && time == last_ ? nth_ + 1 : 0;
    last_ = time;
    counted_ = true;
    return PressId{time, nth_};
  }

 private:
  Time last_ = 0;
  unsigned nth_ = 0;
  bool counted_ = false;
};

class PressDeadline {
 public:
  // What became of a press at the tap's decide(), or from here.
  enum class Verdict {
    kTap,    // the tap's own AllowEvents went (decide), or nothing was done here (decidedHere)
    kLetGo,  // let go from here: the application has it, with all that followed
    kKept,   // kept from here: the pointer goes on, and what followed comes to the tap's grab
  };

  static constexpr std::chrono::milliseconds kPatience{250};
  static constexpr double kDragDistance = 8.0;  // root pixels, as the filter counts them

  // `tapDisplay` must have been opened after XInitThreads: the let-go is sent on it from this
  // thread. `postingDevice`: the XTEST device whose events are the program's own (0: none
  // known). `wake` is called from this thread after a press was let go. Null, with `error`
  // set, when no connection of its own can be had; the tap then runs without the bound.
  static std::unique_ptr<PressDeadline> start(Display* tapDisplay, int postingDevice, std::function<void()> wake,
                                              std::string& error);
  virtual ~PressDeadline() = default;

  // How long after a press the filter decides at the latest.
  virtual void setHoldDelay(double seconds) = 0;
  // What the tap does now, told after every change: `armed`, a new middle press freezes the
  // pointer for it; `held`, the press it holds undecided (none: time 0); `holding`, the
  // pointer is frozen or grabbed by it.
  virtual void publish(bool armed, PressId held, bool holding) = 0;
  // Runs `allow` (the tap's AllowEvents for `press`) and counts the press decided, unless it
  // was let go or kept from here first: that verdict then, and nothing runs.
  virtual Verdict decide(PressId press, const std::function<void()>& allow) = 0;
  // What was done here with `press`, without deciding it.
  virtual Verdict decidedHere(PressId press) const = 0;
  // The newest press let go from here (time 0: none yet).
  virtual PressId letGoUpTo() const = 0;
};

// True when server time `a` is not after `b` (X times wrap after 49 days).
inline bool notAfter(Time a, Time b) { return static_cast<int32_t>(static_cast<uint32_t>(a - b)) <= 0; }
inline bool notAfter(PressId a, PressId b) { return a.time != b.time ? notAfter(a.time, b.time) : a.nth <= b.nth; }

}  // namespace mv::linux_platform
