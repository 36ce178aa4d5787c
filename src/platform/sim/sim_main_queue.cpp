/*
 * Keeps virtual time and the work waiting for it. Posts land in a locked inbox, which is drained
 * into the due-time heap before anything is scheduled or run; delayed work and timers enter the
 * heap directly. runUntil() steps the clock from job to job, so time moves only there and in
 * sleep().
 */
#include "platform/sim/sim_main_queue.h"

#include <cmath>

#include "platform/sim/trace.h"

namespace mv::sim {

namespace {
constexpr int64_t kMaxDelay = int64_t{1} << 60;  // ~36 years of virtual time
constexpr int64_t kMinTimerInterval = 100000;    // 0.1 ms, as a run loop would clamp it
}  // namespace

int64_t toNanos(double seconds) {
  if (!(seconds > 0)) return 0;  // also NaN
  double n = seconds * 1e9;
  // Tested while still a double, because llround has no usable result beyond the int64_t range;
  // 1e300 seconds or infinity gives 2^60 here, and 0.5 gives 500000000.
  if (n >= static_cast<double>(kMaxDelay)) return kMaxDelay;
  return std::llround(n);
}

class SimMainQueue::SimTimer final : public Timer {
 public:
  SimTimer(int64_t interval, bool repeats, std::function<void(Timer&)> body)
      : interval(interval), repeats(repeats), body(std::move(body)) {}
  void invalidate() override { valid = false; }
  bool isValid() const override { return valid; }

  const int64_t interval;
  const bool repeats;
  std::function<void(Timer&)> body;
  bool valid = true;
};

void SimMainQueue::post(std::function<void()> work) {
  std::lock_guard lock(incomingMutex_);
  incoming_.push_back(Job{nowNanos(), nextSeq_.fetch_add(1), std::move(work)});
}

void SimMainQueue::schedule(int64_t due, std::function<void()> run) {
  absorbIncoming();  // keeps earlier posts ahead of this job at equal due times
  jobs_.push(Job{due, nextSeq_.fetch_add(1), std::move(run)});
}

void SimMainQueue::postAfter(double delaySeconds, std::function<void()> work) {
  schedule(nowNanos() + toNanos(delaySeconds), std::move(work));
}

void SimMainQueue::postAfter(double delaySeconds, WorkItemRef item) {
  if (!item) return;
  schedule(nowNanos() + toNanos(delaySeconds), [item] { item->perform(); });
}

TimerRef SimMainQueue::scheduleTimer(double intervalSeconds, bool repeats, std::function<void(Timer&)> body) {
  // The lower bound also guarantees progress: with an interval of 0 a repeating timer would come
  // due again at the same instant and runUntil() would never finish.
  auto timer = std::make_shared<SimTimer>(std::max(toNanos(intervalSeconds), kMinTimerInterval), repeats,
                                          std::move(body));
  scheduleTimerFire(timer, nowNanos() + timer->interval);
  return timer;
}

void SimMainQueue::scheduleTimerFire(const std::shared_ptr<SimTimer>& timer, int64_t due) {
  // The queue keeps the timer alive until it is invalidated.
  schedule(due, [this, timer, due] {
    if (!timer->valid) return;
    // A one-shot timer turns invalid before its body runs, so the body already sees isValid() as
    // false and the check after it stops any rescheduling.
    if (!timer->repeats) timer->valid = false;
    timer->body(*timer);
    if (!timer->valid) return;
    // A repeating timer keeps its grid; fire times missed during a blocking sleep are skipped.
    int64_t next = due + timer->interval;
    while (next < nowNanos()) next += timer->interval;
    scheduleTimerFire(timer, next);
  });
}

void SimMainQueue::sleep(double seconds) {
  if (trace_) trace_->line("sleep " + Trace::number(seconds));
  now_.fetch_add(toNanos(seconds), std::memory_order_acq_rel);
}

void SimMainQueue::absorbIncoming() {
  std::vector<Job> arrived;
  {
    std::lock_guard lock(incomingMutex_);
    arrived.swap(incoming_);
  }
  for (auto& job : arrived) jobs_.push(std::move(job));
}

bool SimMainQueue::hasPendingWork() {
  absorbIncoming();
  return !jobs_.empty();
}

void SimMainQueue::runUntil(int64_t limit) {
  for (;;) {
    absorbIncoming();
    if (jobs_.empty() || jobs_.top().due > limit) break;
    // top() is const, hence the cast. Moving takes only the closure; due and seq keep their
    // values, so the heap order that pop() relies on still holds. The job leaves the heap before
    // it runs because it may push new ones.
    Job job = std::move(const_cast<Job&>(jobs_.top()));
    jobs_.pop();
    if (job.due > nowNanos()) now_.store(job.due, std::memory_order_release);
    job.run();
    if (afterEachJob_) afterEachJob_();
  }
  if (limit > nowNanos()) now_.store(limit, std::memory_order_release);
}

}  // namespace mv::sim
