/*
 * Drives a main queue whose clock is simulated: time moves when a test calls `runUntil` or queued
 * work calls `sleep`, so delays of seconds cost no real waiting and results are exact. Work runs
 * on the thread that drains the queue, even when other threads posted it.
 */
#include "platform/sim/sim_main_queue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace mv::sim {
namespace {

constexpr int64_t kMs = 1000000;

struct Log {
  SimMainQueue& q;
  std::vector<std::string> entries = {};
  // The time is read when the closure runs, not when it is made. The closure holds `this`, so the
  // `Log` must outlive the queue's last run.
  std::function<void()> note(std::string what) {
    return [this, what] { entries.push_back(what + "@" + std::to_string(q.nowNanos() / kMs)); };
  }
};

// "now" is posted last but due at 0, so it runs first; "b" and "c" are both due at 200 and keep
// their order. The clock ends at the requested 150, not at the last item's 100.
TEST(SimMainQueueTest, RunsByDueTimeThenSchedulingOrderWithTheClockAtEachDueTime) {
  SimMainQueue q;
  Log log{q};
  q.postAfter(0.2, log.note("b"));
  q.postAfter(0.1, log.note("a"));
  q.postAfter(0.2, log.note("c"));
  q.post(log.note("now"));
  q.runUntil(150 * kMs);
  EXPECT_EQ(log.entries, (std::vector<std::string>{"now@0", "a@100"}));
  EXPECT_EQ(q.nowNanos(), 150 * kMs);
  q.runUntil(1000 * kMs);
  EXPECT_EQ(log.entries, (std::vector<std::string>{"now@0", "a@100", "b@200", "c@200"}));
}

// "inner" is due at 100 like "sibling" but was queued later, so it goes behind it, still within
// the same `runUntil`.
TEST(SimMainQueueTest, WorkQueuedByWorkRunsAfterItAtTheSameTime) {
  SimMainQueue q;
  Log log{q};
  q.postAfter(0.1, [&] {
    q.post(log.note("inner"));
    log.note("outer")();
  });
  q.postAfter(0.1, log.note("sibling"));
  q.runUntil(100 * kMs);
  EXPECT_EQ(log.entries, (std::vector<std::string>{"outer@100", "sibling@100", "inner@100"}));
}

// The two items add 1 and 10, so the total tells which of them ran: 11 would mean the cancelled
// one did.
TEST(SimMainQueueTest, CancelledItemNeverRunsAndCancelAfterRunChangesNothing) {
  SimMainQueue q;
  int runs = 0;
  auto cancelled = std::make_shared<WorkItem>([&] { ++runs; });
  auto ran = std::make_shared<WorkItem>([&] { runs += 10; });
  q.postAfter(0.35, cancelled);
  q.postAfter(0.0, ran);
  cancelled->cancel();
  q.runUntil(1000 * kMs);
  ran->cancel();
  EXPECT_EQ(runs, 10);
}

TEST(SimMainQueueTest, NonPositiveAndNonNumericDelaysRunAtOnce) {
  SimMainQueue q;
  Log log{q};
  // Moves the clock off zero, so a delay clamped to now shows as 50.
  q.runUntil(50 * kMs);
  q.postAfter(-1.0, log.note("negative"));
  q.postAfter(std::nan(""), log.note("nan"));
  q.runDue();
  EXPECT_EQ(log.entries, (std::vector<std::string>{"negative@50", "nan@50"}));
}

// The grid is 400, 800, 1200. The sleep starts at 500 and ends at 950, so the 800 call comes late,
// at 950, but the next is still due at 1200, not at 950 + 400.
TEST(SimMainQueueTest, RepeatingTimerKeepsItsGridAndStopsWhenInvalidated) {
  SimMainQueue q;
  std::vector<int64_t> fires;
  q.scheduleTimer(0.4, true, [&](Timer& t) {
    fires.push_back(q.nowNanos() / kMs);
    if (fires.size() == 3) t.invalidate();
  });
  q.postAfter(0.5, [&] { q.sleep(0.45); });  // blocks past the 0.8 fire time
  q.runUntil(5000 * kMs);
  EXPECT_EQ(fires, (std::vector<int64_t>{400, 950, 1200}));
  EXPECT_FALSE(q.hasPendingWork());
}

TEST(SimMainQueueTest, OneShotTimerFiresOnce) {
  SimMainQueue q;
  int fires = 0;
  TimerRef t = q.scheduleTimer(0.4, false, [&](Timer&) { ++fires; });
  q.runUntil(2000 * kMs);
  EXPECT_EQ(fires, 1);
  EXPECT_FALSE(t->isValid());
}

TEST(SimMainQueueTest, PostsFromOtherThreadsAllArriveInEachThreadsOrder) {
  SimMainQueue q;
  constexpr int kThreads = 8, kPerThread = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The posted closures run on the draining thread, so `seen` needs no lock.
      for (int i = 0; i < kPerThread; ++i) q.post([&seen, t, i] { seen[t].push_back(i); });
    });
  }
  // The main thread keeps draining while the others post.
  for (int i = 0; i < 100; ++i) q.runDue();
  for (auto& th : threads) th.join();
  // Picks up what was posted after the last drain in the loop; it must follow the joins.
  q.runDue();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST(SimMainQueueTest, ToNanosClampsBadDelays) {
  EXPECT_EQ(toNanos(0.35), 350 * kMs);
  EXPECT_EQ(toNanos(-0.1), 0);
  EXPECT_EQ(toNanos(std::nan("")), 0);
  // 1e300 seconds does not fit in 64-bit nanoseconds; it must become a large positive value, not
  // wrap to a negative one.
  EXPECT_GT(toNanos(1e300), 0);
  EXPECT_EQ(toNanos(1e300), toNanos(std::numeric_limits<double>::infinity()));
}

}  // namespace
}  // namespace mv::sim
