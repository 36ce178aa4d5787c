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
// the filter that its press is gone.
//
// A thread beside it sends the agent's heartbeat (sendHeartbeat) every 100 ms, with what the tap
// holds: a whole agent that stops sends none, and its supervisor takes over.
class PressDeadline {
 public:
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
  // pointer for it; `held`, the server time of the press it holds undecided (0: none);
  // `holding`, the pointer is frozen or grabbed by it.
  virtual void publish(bool armed, Time held, bool holding) = 0;
  // Runs `allow` (the tap's AllowEvents for the press at server time `press`) and counts the
  // press decided, unless it was let go from here first: false then, and nothing runs.
  virtual bool decide(Time press, const std::function<void()>& allow) = 0;
  // The server time of the newest press let go from here (0: none yet).
  virtual Time letGoUpTo() const = 0;
};

// True when server time `a` is not after `b` (X times wrap after 49 days).
inline bool notAfter(Time a, Time b) { return static_cast<int32_t>(static_cast<uint32_t>(a - b)) <= 0; }

}  // namespace mv::linux_platform
