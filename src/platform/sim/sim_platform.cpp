/*
 * Wires the simulated services to one trace stamped by the virtual clock. The same steps follow
 * each queue job and each command: flush windows, deliver posted events, then call the hook.
 */
#include "platform/sim/sim_platform.h"

namespace mv::sim {

SimPlatform::SimPlatform(std::ostream& out)
    : trace(out, [this] { return queue.nowNanos(); }),
      taps(trace),
      poster(trace, screenList, taps),
      generalPasteboard(trace),
      speechService(trace),
      audioService(trace),
      soundPlayer(trace),
      windowSystem(trace),
      statusBarService(trace),
      permissionService(trace, taps),
      loginItemService(trace),
      workspaceService(trace),
      app(trace) {
  queue.setTrace(&trace);
  queue.setAfterEachJob([this] { afterJob(); });
}

void SimPlatform::afterJob() {
  windowSystem.flush();
  poster.deliverPosted();
  if (afterWork_) afterWork_();
}

void SimPlatform::settle() {
  // A command runs outside the queue, so its follow-up steps are run by hand.
  afterJob();
  queue.runDue();
}

}  // namespace mv::sim
