#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/evdev/frame_router.h"

namespace mv::evdev {

// The kernel's input devices, taken for the agent and passed on through virtual ones.
//
// Pointers (see classify) are found through libudev, at once and as they are plugged in, and
// each is taken exclusively (EVIOCGRAB) at the first moment none of its buttons is down. What
// they report goes through the FrameRouter to ONE virtual pointer (uinput), which has every
// mouse button, relative motion and both wheels with their high-resolution axes, and the
// buttons and axes of the pointers present when it is made; a pointer plugged in later with
// more loses what the virtual one lacks. A touchpad has a twin of its own. Keyboards are
// opened only while keys are of interest, taken the same way, and passed on through a virtual
// keyboard; when the interest ends, every key the virtual keyboard holds is released there and
// the keyboards are let go and closed. A device that goes away (ENODEV) is let go; an overflow
// of its buffer (SYN_DROPPED) is made good from libevdev's resync, so that no release is lost.
//
// A reader thread reads the devices and routes their frames; the router's main-thread side
// (drain and what the filter calls) runs on the caller's main thread. Every call into the
// router is serialised by one lock, which the filter's calls back may take again. Under
// --verbose each device taken or let go gets a line: its name and event node.
//
// The devices themselves are murmurvane-input-helper's alone (open); the agent reaches them
// through it (connect), with the same calls and the filter on its own main thread.
class KernelDevices {
 public:
  // The devices, in the helper. Null, with `error` naming the path and the reason, when
  // /dev/uinput or the input devices cannot be opened. `wakeMain` is called from the reader
  // thread when drain() is due.
  static std::unique_ptr<KernelDevices> open(RouterFilter& filter, std::function<void()> wakeMain,
                                             std::string& error);
  // The devices through the helper, in the agent: its socket (kDefaultSocket, or the path in
  // MURMURVANE_INPUT_SOCKET), a reader thread that calls `wakeMain` when drain() is due, and a
  // heartbeat every 100 ms from that thread. Null, with `error` saying what is missing, when
  // the helper cannot be reached, refuses the agent or cannot open the devices. When the helper
  // gives the filter's say up (a verdict too late, silence) or goes away, the filter hears
  // givenUp() in drain().
  static std::unique_ptr<KernelDevices> connect(RouterFilter& filter, std::function<void()> wakeMain,
                                                std::string& error);
  virtual ~KernelDevices() = default;

  // Main thread.
  virtual void drain() = 0;
  virtual bool letPressThrough() = 0;
  virtual void keepPress() = 0;
  virtual void setFiltering(bool on) = 0;
  // Non-empty: the keyboards are taken, and these keys (kernel codes) go to the filter.
  virtual void setKeyInterest(const std::vector<uint16_t>& keys) = 0;
  // One button press or release of the program's, through the virtual pointer, where the
  // pointer is: a relative device cannot place it elsewhere.
  virtual void postButton(uint16_t code, bool down) = 0;
  // Any thread: how many frames with pointer motion the mice have sent so far, for telling
  // whether the pointer moved between two moments.
  virtual uint64_t motions() const = 0;
};

}  // namespace mv::evdev
