#pragma once

#include <string>
#include <vector>

namespace mv::evdev {

// What the agent needs to know of an input device to decide whether to take it.
struct DeviceCaps {
  std::string name;
  std::string phys;
  std::string sysname;  // the input device's sysfs name ("input12"), as uinput reports its own
  bool relXY = false;   // REL_X and REL_Y
  bool middle = false;  // BTN_MIDDLE
  bool touchpad = false;   // udev's ID_INPUT_TOUCHPAD
  bool buttonpad = false;  // INPUT_PROP_BUTTONPAD: a clickpad, one button under the whole pad
  bool direct = false;     // INPUT_PROP_DIRECT: a touchscreen or a tablet
  bool keyboard = false;   // Esc and the letters
};

enum class DeviceRole {
  kNone,      // left alone
  kPointer,   // taken; passed on through the virtual pointer
  kTouchpad,  // taken; passed on through a twin of its own, absolute axes and all
  kKeyboard,  // taken only while keys are of interest; passed on through the virtual keyboard
};

// The agent's own virtual devices carry this prefix in their names.
inline constexpr char kVirtualNamePrefix[] = "murmurvane virtual ";

// Mice, trackballs and trackpoints: relative motion and a middle button. A touchpad only with
// a middle button of its own: a clickpad's middle click is made up by the compositor from
// where the pad was pressed (or from a three-finger tap), which the kernel never reports, so
// taking it would gain nothing and could only break its gestures. Touchscreens and tablets
// are left alone, and so are the devices the agent made itself (by their sysfs name, and by
// name should that be unknown).
DeviceRole classify(const DeviceCaps& caps, const std::vector<std::string>& ownSysnames);

// A device the agent takes for itself alone (EVIOCGRAB).
class GrabbableDevice {
 public:
  virtual ~GrabbableDevice() = default;
  // Whether any of its keys or buttons is down now (EVIOCGKEY).
  virtual bool anyKeyDown() = 0;
  virtual bool setGrab(bool on) = 0;
};

// Takes a device only at a moment when none of its keys or buttons is down, so that whoever
// had its press (the compositor, the X server) also gets its release. A press that comes
// between the look and the grab shows right after it: the grab is undone then, and tried again.
class GrabGate {
 public:
  explicit GrabGate(GrabbableDevice& device) : device_(device) {}

  void want(bool on);
  // After each frame read from the device while it was not taken (and when first opened).
  void settle();
  bool grabbed() const { return grabbed_; }

 private:
  GrabbableDevice& device_;
  bool wanted_ = false;
  bool grabbed_ = false;
};

}  // namespace mv::evdev
