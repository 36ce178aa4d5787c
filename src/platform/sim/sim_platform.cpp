#include "platform/sim/sim_platform.h"

namespace mv::sim {

SimPlatform::SimPlatform(std::ostream& out)
    : trace(out, [this] { return queue.nowNanos(); }), taps(trace), poster(trace, screenList, taps) {
  queue.setTrace(&trace);
  queue.setAfterEachJob([this] { poster.deliverPosted(); });
}

void SimPlatform::settle() {
  poster.deliverPosted();
  queue.runDue();
}

}  // namespace mv::sim
