#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <vector>

#include "platform/clock.h"
#include "platform/main_queue.h"

namespace mv::sim {

class Trace;

// Converts seconds to the virtual clock's nanoseconds. Negative or non-numeric delays are 0;
// absurdly long ones are capped so that due times never overflow.
int64_t toNanos(double seconds);

// The virtual clock and the main queue together: one ordered list of due work. Work runs in
// order of due time, ties in the order it was scheduled, with the clock showing each job's own
// due time (or later, when a blocking sleep has moved it past). post() is thread-safe; work
// posted from another thread joins the list the next time the main thread looks at it.
class SimMainQueue final : public MainQueue, public Clock {
 public:
  SimMainQueue() = default;
  SimMainQueue(const SimMainQueue&) = delete;
  SimMainQueue& operator=(const SimMainQueue&) = delete;

  void setTrace(Trace* trace) { trace_ = trace; }
  // Run after every job, before the next one (the simulated system delivers posted events here).
  void setAfterEachJob(std::function<void()> hook) { afterEachJob_ = std::move(hook); }

  // MainQueue
  void post(std::function<void()> work) override;
  void postAfter(double delaySeconds, std::function<void()> work) override;
  void postAfter(double delaySeconds, WorkItemRef item) override;
  TimerRef scheduleTimer(double intervalSeconds, bool repeats, std::function<void(Timer&)> body) override;

  // Clock: virtual seconds since the start of the run.
  TimePoint now() override { return static_cast<double>(nowNanos()) / 1e9; }
  void sleep(double seconds) override;

  int64_t nowNanos() const { return now_.load(std::memory_order_acquire); }
  // Runs every job due at or before `limit`, then moves the clock to `limit` (never back).
  void runUntil(int64_t limit);
  // Runs what is due now, including work queued by that work.
  void runDue() { runUntil(nowNanos()); }
  bool hasPendingWork();

 private:
  struct Job {
    int64_t due;
    uint64_t seq;
    std::function<void()> run;
  };
  struct Later {
    bool operator()(const Job& a, const Job& b) const { return a.due != b.due ? a.due > b.due : a.seq > b.seq; }
  };
  class SimTimer;

  void schedule(int64_t due, std::function<void()> run);
  void absorbIncoming();
  void scheduleTimerFire(const std::shared_ptr<SimTimer>& timer, int64_t due);

  std::atomic<int64_t> now_{0};
  std::atomic<uint64_t> nextSeq_{0};
  std::priority_queue<Job, std::vector<Job>, Later> jobs_;
  std::mutex incomingMutex_;
  std::vector<Job> incoming_;
  std::function<void()> afterEachJob_;
  Trace* trace_ = nullptr;
};

}  // namespace mv::sim
