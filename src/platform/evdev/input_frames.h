#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace mv::evdev {

// One kernel input event (linux/input.h's type, code and value), without its time: what is
// passed on gets the kernel's time of the write.
struct InputEvent {
  uint16_t type = 0;
  uint16_t code = 0;
  int32_t value = 0;
  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

// What one device reported up to a SYN_REPORT, in order, the SYN_REPORT left out: the unit in
// which input is passed on. `source` names the device whose output the frame goes to (see
// FrameSink).
struct Frame {
  int source = 0;
  std::vector<InputEvent> events;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// Gathers a device's events into frames. After a SYN_DROPPED the kernel's buffer overflowed:
// what came before it still happened (libevdev has counted it into its state), and the resync
// that follows (libevdev's differences between that state and the device's) completes the same
// frame, which ends with endResync(). Any SYN_REPORT inside the resync is not an end.
class FrameAssembler {
 public:
  explicit FrameAssembler(int source) { frame_.source = source; }

  // A finished frame, when `event` ends one with something in it.
  std::optional<Frame> add(const InputEvent& event);
  std::optional<Frame> endResync();
  bool resyncing() const { return resyncing_; }
  int source() const { return frame_.source; }

 private:
  std::optional<Frame> finish();

  Frame frame_;
  bool resyncing_ = false;
};

// The virtual pointer reports high-resolution scrolling for the devices that have it. A frame
// from a device that has only wheel notches gets their high-resolution form as well (120 per
// notch), or a reader of the virtual pointer would wait for high-resolution events that never
// come. A frame that has either form already is left as it is.
void addHighResolutionWheel(Frame& frame);

}  // namespace mv::evdev
