/*
 * Sorts input devices into roles by their capabilities, and grabs a device only while it is idle.
 * want() records the wish and settle() tries to fulfil it, so a grab asked for while a key is down
 * waits for a later settle(); letting go happens at once.
 */
#include "platform/evdev/device_rules.h"

#include <algorithm>

namespace mv::evdev {

DeviceRole classify(const DeviceCaps& caps, const std::vector<std::string>& ownSysnames) {
  const bool own = std::find(ownSysnames.begin(), ownSysnames.end(), caps.sysname) != ownSysnames.end() ||
                   caps.name.rfind(kVirtualNamePrefix, 0) == 0;
  if (own || caps.direct) return DeviceRole::kNone;
  // Tested ahead of the pointer and keyboard rules, so a touchpad turned down here cannot match
  // one of those.
  if (caps.touchpad) return caps.middle && !caps.buttonpad ? DeviceRole::kTouchpad : DeviceRole::kNone;
  if (caps.relXY && caps.middle) return DeviceRole::kPointer;
  if (caps.keyboard) return DeviceRole::kKeyboard;
  return DeviceRole::kNone;
}

void GrabGate::want(bool on) {
  wanted_ = on;
  if (on) {
    settle();
  } else if (grabbed_) {
    device_.setGrab(false);
    grabbed_ = false;
  }
}

void GrabGate::settle() {
  if (!wanted_ || grabbed_ || device_.anyKeyDown()) return;
  // A refused grab leaves wanted_ set, so the next settle() tries again.
  if (!device_.setGrab(true)) return;
  grabbed_ = true;
  if (device_.anyKeyDown()) {
    device_.setGrab(false);
    grabbed_ = false;
  }
}

}  // namespace mv::evdev
