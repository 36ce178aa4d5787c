#pragma once

#include "platform/clock.h"
#include "platform/defaults.h"
#include "platform/events.h"
#include "platform/locale.h"
#include "platform/main_queue.h"
#include "platform/screens.h"

namespace mv {

// The one root a backend provides: it hands out each service the core uses. The core holds a
// reference for its whole life and reaches the outside world through nothing else.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual MainQueue& mainQueue() = 0;
  virtual Clock& clock() = 0;
  virtual Defaults& defaults() = 0;
  virtual LocaleService& locale() = 0;
  virtual EventTapService& eventTaps() = 0;
  virtual EventPoster& eventPoster() = 0;
  virtual Screens& screens() = 0;
};

}  // namespace mv
