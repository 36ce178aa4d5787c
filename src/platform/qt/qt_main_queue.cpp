#include "platform/qt/qt_main_queue.h"

#include <QCoreApplication>
#include <QObject>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace mv::linux_platform {

namespace {

using SteadyClock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

constexpr double kMaxDelaySeconds = 1e9;  // ~31 years: keeps due times far from overflow
constexpr Nanos kMinTimerInterval{100000};  // 0.1 ms, as a run loop would clamp it

Nanos toNanos(double seconds) {
  if (!(seconds > 0)) return Nanos{0};  // also NaN
  return Nanos{std::llround(std::min(seconds, kMaxDelaySeconds) * 1e9)};
}

class LoopTimer final : public Timer {
 public:
  LoopTimer(Nanos interval, bool repeats, std::function<void(Timer&)> body)
      : interval(interval), repeats(repeats), body(std::move(body)) {}
  void invalidate() override { valid = false; }
  bool isValid() const override { return valid; }

  const Nanos interval;
  const bool repeats;
  std::function<void(Timer&)> body;
  bool valid = true;
};

class QtLoop final : public QtMainLoop {
 public:
  QtLoop() {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, &context_, [this] { pump(); });
  }
  QtLoop(const QtLoop&) = delete;
  QtLoop& operator=(const QtLoop&) = delete;

  void post(std::function<void()> work) override {
    {
      std::lock_guard lock(incomingMutex_);
      incoming_.push_back(Job{SteadyClock::now(), nextSeq_.fetch_add(1), std::move(work)});
    }
    // One wake-up in flight is enough: the pump takes everything that has arrived.
    if (!wakePending_.exchange(true)) {
      QMetaObject::invokeMethod(&context_, [this] { pump(); }, Qt::QueuedConnection);
    }
  }

  void postAfter(double delaySeconds, std::function<void()> work) override {
    schedule(SteadyClock::now() + toNanos(delaySeconds), std::move(work));
  }

  void postAfter(double delaySeconds, WorkItemRef item) override {
    if (!item) return;
    postAfter(delaySeconds, [item] { item->perform(); });
  }

  TimerRef scheduleTimer(double intervalSeconds, bool repeats, std::function<void(Timer&)> body) override {
    auto timer = std::make_shared<LoopTimer>(std::max(toNanos(intervalSeconds), kMinTimerInterval), repeats,
                                             std::move(body));
    scheduleFire(timer, SteadyClock::now() + timer->interval);
    return timer;
  }

  TimePoint now() override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

  void sleep(double seconds) override { std::this_thread::sleep_for(toNanos(seconds)); }

  void setBeforeEachJob(std::function<void()> hook) override { beforeEachJob_ = std::move(hook); }

 private:
  struct Job {
    SteadyClock::time_point due;
    uint64_t seq;
    std::function<void()> run;
  };
  struct Later {
    bool operator()(const Job& a, const Job& b) const { return a.due != b.due ? a.due > b.due : a.seq > b.seq; }
  };

  void schedule(SteadyClock::time_point due, std::function<void()> run) {
    absorbIncoming();  // keeps earlier posts ahead of this job at equal due times
    jobs_.push(Job{due, nextSeq_.fetch_add(1), std::move(run)});
    arm();
  }

  void scheduleFire(const std::shared_ptr<LoopTimer>& timer, SteadyClock::time_point due) {
    // The queue keeps the timer alive until it is invalidated.
    schedule(due, [this, timer, due] {
      if (!timer->valid) return;
      if (!timer->repeats) timer->valid = false;
      timer->body(*timer);
      if (!timer->valid) return;
      // A repeating timer keeps its grid; fire times missed while the thread was busy are skipped.
      auto next = due + timer->interval;
      const auto now = SteadyClock::now();
      if (next < now) next += ((now - next) / timer->interval + 1) * timer->interval;
      scheduleFire(timer, next);
    });
  }

  void absorbIncoming() {
    std::vector<Job> arrived;
    {
      std::lock_guard lock(incomingMutex_);
      arrived.swap(incoming_);
    }
    for (auto& job : arrived) jobs_.push(std::move(job));
  }

  // Runs the work due now that was queued before this pump began. Work queued meanwhile waits
  // for the next pump, so a job that keeps queueing work cannot starve the event loop.
  void pump() {
    wakePending_.store(false);
    if (pumping_) return;  // a nested event loop inside a job; the outer pump carries on
    pumping_ = true;
    absorbIncoming();
    const auto now = SteadyClock::now();
    const uint64_t limit = nextSeq_.load();
    auto ready = [&] { return !jobs_.empty() && jobs_.top().due <= now && jobs_.top().seq < limit; };
    while (ready()) {
      if (beforeEachJob_) {
        beforeEachJob_();
        absorbIncoming();  // what the hook queued waits for the next pump, as other new work does
        if (!ready()) break;
      }
      Job job = std::move(const_cast<Job&>(jobs_.top()));
      jobs_.pop();
      job.run();
      absorbIncoming();
    }
    pumping_ = false;
    arm();
  }

  void arm() {
    if (pumping_) return;  // the pump arms once it is done
    if (jobs_.empty()) {
      timer_.stop();
      return;
    }
    const auto wait = jobs_.top().due - SteadyClock::now();
    // QTimer counts whole milliseconds; rounding up never fires early, and a pump that finds
    // nothing due yet simply arms again.
    const auto ms = wait <= Nanos{0} ? std::chrono::milliseconds{0}
                                     : std::chrono::ceil<std::chrono::milliseconds>(wait);
    timer_.start(ms);
  }

  QObject context_;
  QTimer timer_;
  std::priority_queue<Job, std::vector<Job>, Later> jobs_;
  std::mutex incomingMutex_;
  std::vector<Job> incoming_;
  std::atomic<uint64_t> nextSeq_{0};
  std::atomic<bool> wakePending_{false};
  bool pumping_ = false;
  std::function<void()> beforeEachJob_;
};

}  // namespace

std::unique_ptr<QtMainLoop> createQtMainLoop() { return std::make_unique<QtLoop>(); }

}  // namespace mv::linux_platform
