#pragma once

#include <functional>
#include <memory>

#include "platform/clock.h"
#include "platform/main_queue.h"

namespace mv::linux_platform {

// The main queue and the clock on the Qt event loop of the thread that creates it (the main
// thread). Work runs in order of due time, ties in the order it was queued, always from the
// event loop, so never inside the callback that queued it. Due times follow a monotonic clock;
// now() reads the wall clock. Needs a QCoreApplication (or subclass) for its whole life, and
// must outlive every thread that posts to it.
class QtMainLoop : public MainQueue, public Clock {
 public:
  // Runs before every job: the input that has arrived by then is handled ahead of the job, even
  // while a long run of jobs keeps the event loop from reading it (a hold timer must not fire
  // before the release it waits for, which came during the jobs before it). Null for none.
  virtual void setBeforeEachJob(std::function<void()> hook) = 0;
};

std::unique_ptr<QtMainLoop> createQtMainLoop();

}  // namespace mv::linux_platform
