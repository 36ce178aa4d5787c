#pragma once

namespace mv {

// Wall-clock time in seconds since an epoch of the platform's choosing. The core reads time
// only through this seam, so a simulated platform can run half an hour in microseconds.
using TimePoint = double;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  // Blocks the calling thread. On the main thread nothing else runs meanwhile.
  virtual void sleep(double seconds) = 0;
};

}  // namespace mv
