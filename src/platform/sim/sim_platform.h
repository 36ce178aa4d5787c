#pragma once

#include <ostream>

#include "platform/platform.h"
#include "platform/sim/sim_main_queue.h"
#include "platform/sim/sim_services.h"
#include "platform/sim/trace.h"

namespace mv::sim {

// The deterministic platform: a faithful state machine of every service, on a virtual clock,
// printing what the outside world would see to `out`.
class SimPlatform final : public Platform {
 public:
  explicit SimPlatform(std::ostream& out);
  SimPlatform(const SimPlatform&) = delete;
  SimPlatform& operator=(const SimPlatform&) = delete;

  MainQueue& mainQueue() override { return queue; }
  Clock& clock() override { return queue; }
  Defaults& defaults() override { return defaultsStore; }
  LocaleService& locale() override { return localeService; }
  EventTapService& eventTaps() override { return taps; }
  EventPoster& eventPoster() override { return poster; }
  Screens& screens() override { return screenList; }

  // Runs everything due up to `nanos`, delivering posted events after each job, then sets the
  // clock there.
  void advanceTo(int64_t nanos) { queue.runUntil(nanos); }
  // After a command: its posted events reach the tap, then the work it queued runs.
  void settle();

  Trace trace;
  SimMainQueue queue;
  SimDefaults defaultsStore;
  SimLocale localeService;
  SimScreens screenList;
  SimEventTaps taps;
  SimEventPoster poster;
};

}  // namespace mv::sim
