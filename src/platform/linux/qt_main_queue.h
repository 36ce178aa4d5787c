#pragma once

#include <memory>

#include "platform/clock.h"
#include "platform/main_queue.h"

namespace mv::linux_platform {

// The main queue and the clock on the Qt event loop of the thread that creates it (the main
// thread). Work runs in order of due time, ties in the order it was queued, always from the
// event loop, so never inside the callback that queued it. Due times follow a monotonic clock;
// now() reads the wall clock. Needs a QCoreApplication (or subclass) for its whole life, and
// must outlive every thread that posts to it.
class QtMainLoop : public MainQueue, public Clock {};

std::unique_ptr<QtMainLoop> createQtMainLoop();

}  // namespace mv::linux_platform
