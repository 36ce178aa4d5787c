#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/events.h"
#include "platform/geometry.h"
#include "platform/main_queue.h"

namespace mv::linux_platform {

// The event tap and poster on the kernel's input devices (see evdev::KernelDevices): the way
// in where no display server lets a client hold the pointer back (Wayland).
//
// The tap sees the middle and left buttons, the side buttons (numbered as the X11 tap numbers
// them), the pointer's motion while the middle button is down, and Esc while the key interest
// names it (the keyboards are read only then). Every event is located at `pointer()` (event
// coordinates; without it, the origin), except a held press's drags, which are its position
// plus the mouse's own motion since. A press the filter swallows is held back until it
// decides (letPressThrough replays it with all behind it; keepPress keeps it and its release
// from the applications and lets the rest go on). What the filter swallows otherwise goes
// nowhere. heldButtonFollowsClicks() is false: the virtual pointer's buttons are independent
// of the user's held button.
//
// The poster clicks through the virtual pointer, where the pointer is (a relative device cannot
// jump: a click's location is not where it lands, and motion is not posted); key events and the
// focus questions go to `keys`, which must outlive both.
struct KernelInput {
  std::unique_ptr<EventTapService> taps;
  std::unique_ptr<EventPoster> poster;
  // Main thread: hands the tap's filter what was read so far. Before one of the program's own
  // windows gets a press, so that the filter sees it first.
  std::function<void()> catchUp;
  // Any thread: the mice's motion frames so far (see KernelDevices::motions).
  std::function<uint64_t()> motions;
};

// Empty, with `error` naming the path and the reason, when the devices or /dev/uinput cannot
// be opened.
std::optional<KernelInput> createKernelInput(MainQueue& queue, std::function<Point()> pointer, EventPoster& keys,
                                             std::string& error);

}  // namespace mv::linux_platform
