#pragma once

#include <cstdint>

namespace mv::desktop {

// Counts the clicks of a multi-click: a press continues the run of the previous one when it
// lands on the same target within the double-click interval and distance, and starts a new run
// (count 1) otherwise. The counts go on past two, as triple clicks need. One per pointer.
class ClickCounter {
 public:
  ClickCounter(uint64_t intervalMs, double maxDistance) : intervalMs_(intervalMs), maxDistance_(maxDistance) {}

  // `timestampMs` is the event's time (the X server's clock); `target` only identifies the
  // receiver and is never dereferenced.
  int64_t press(const void* target, uint64_t timestampMs, double x, double y) {
    const bool continues = count_ > 0 && target == target_ && timestampMs >= lastMs_ &&
                           timestampMs - lastMs_ <= intervalMs_ && (x - lastX_) * (x - lastX_) + (y - lastY_) * (y - lastY_) <=
                                                                         maxDistance_ * maxDistance_;
    count_ = continues ? count_ + 1 : 1;
    target_ = target;
    lastMs_ = timestampMs;
    lastX_ = x;
    lastY_ = y;
    return count_;
  }

 private:
  uint64_t intervalMs_;
  double maxDistance_;
  const void* target_ = nullptr;
  uint64_t lastMs_ = 0;
  double lastX_ = 0, lastY_ = 0;
  int64_t count_ = 0;
};

}  // namespace mv::desktop
