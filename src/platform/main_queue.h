#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace mv {

// A unit of deferred work that can be cancelled until it starts. Cancelling after it has run
// changes nothing.
class WorkItem {
 public:
  explicit WorkItem(std::function<void()> body) : body_(std::move(body)) {}
  WorkItem(const WorkItem&) = delete;
  WorkItem& operator=(const WorkItem&) = delete;

  void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool isCancelled() const { return cancelled_.load(std::memory_order_relaxed); }
  // Called by the queue; runs the body unless cancelled.
  void perform() {
    if (!isCancelled() && body_) body_();
  }

 private:
  std::function<void()> body_;
  std::atomic<bool> cancelled_{false};
};

using WorkItemRef = std::shared_ptr<WorkItem>;

// A timer on the main run loop. The run loop keeps a scheduled timer alive until it is
// invalidated; a caller may drop its reference.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void invalidate() = 0;
  virtual bool isValid() const = 0;
};

using TimerRef = std::shared_ptr<Timer>;

// The main thread's queue. Work runs on the main thread after the current callback returns,
// in the order queued; delayed work and timers run in order of due time, ties in the order
// they were scheduled.
class MainQueue {
 public:
  virtual ~MainQueue() = default;
  // Thread-safe: the one way other threads hand work to the main thread.
  virtual void post(std::function<void()> work) = 0;
  // Main thread only. A delay of zero or less (or not a number) means "as soon as possible".
  virtual void postAfter(double delaySeconds, std::function<void()> work) = 0;
  virtual void postAfter(double delaySeconds, WorkItemRef item) = 0;
  // Main thread only. The body receives the timer so that it can invalidate itself.
  virtual TimerRef scheduleTimer(double intervalSeconds, bool repeats, std::function<void(Timer&)> body) = 0;
};

}  // namespace mv
