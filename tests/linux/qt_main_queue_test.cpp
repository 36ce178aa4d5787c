/*
 * Checks the order, cancellation, threading and timers of the main loop that runs queued work from
 * Qt's event loop. Tests queue callbacks that mostly append names to a shared log, then call spin,
 * which processes events until a condition holds. Nothing queued runs before that, so a test can
 * set up a whole schedule first and compare the log afterwards.
 */
#include "platform/qt/qt_main_queue.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mv::linux_platform {
namespace {

using namespace std::chrono_literals;

// Runs the event loop until `done` or two seconds have passed.
template <class Pred>
bool spin(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // Without WaitForMoreEvents this returns when nothing is pending, so `done` is polled and a
    // quiet loop cannot block past the deadline.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  // Asked once more, so work finished in the last pass counts even if the deadline has gone by.
  return done();
}

struct MainLoopTest : testing::Test {
  std::unique_ptr<QtMainLoop> loop = createQtMainLoop();
  std::vector<std::string> log;
  // The callback holds a copy of the name but a plain pointer to the fixture, so it must not run
  // after the test object is gone.
  std::function<void()> note(std::string what) {
    return [this, what] { log.push_back(what); };
  }
};

TEST_F(MainLoopTest, RunsByDueTimeTiesInSchedulingOrderPostsFirst) {
  loop->postAfter(0.03, note("late-1"));
  loop->postAfter(0.01, note("early"));
  // These share the 0.03 s delay of late-1, which was queued before "early", so neither queueing
  // order nor delay alone gives the expected log.
  for (int i = 0; i < 20; ++i) loop->postAfter(0.03, note("late-" + std::to_string(i + 2)));
  loop->post(note("post-1"));
  // A zero delay takes its place among the posts by queueing order, between post-1 and post-2.
  loop->postAfter(0, note("asap"));
  loop->post(note("post-2"));
  EXPECT_TRUE(log.empty()) << "work never runs inside the call that queues it";
  ASSERT_TRUE(spin([&] { return log.size() == 25; }));
  std::vector<std::string> expected{"post-1", "asap", "post-2", "early"};
  for (int i = 0; i < 21; ++i) expected.push_back("late-" + std::to_string(i + 1));
  EXPECT_EQ(log, expected);
}

TEST_F(MainLoopTest, WorkQueuedByWorkRunsAfterIt) {
  // "inner" is queued while "outer" runs, so it goes behind "sibling", which was already waiting.
  loop->post([&] {
    loop->post(note("inner"));
    log.push_back("outer");
  });
  loop->post(note("sibling"));
  ASSERT_TRUE(spin([&] { return log.size() == 3; }));
  EXPECT_EQ(log, (std::vector<std::string>{"outer", "sibling", "inner"}));
}

TEST_F(MainLoopTest, CancelledItemNeverRuns) {
  auto cancelled = std::make_shared<WorkItem>(note("cancelled"));
  auto kept = std::make_shared<WorkItem>(note("kept"));
  loop->postAfter(0.01, cancelled);
  loop->postAfter(0.02, kept);
  cancelled->cancel();
  // Due after both items, so once "end" is logged a cancelled item that still ran would have
  // shown.
  loop->postAfter(0.05, note("end"));
  ASSERT_TRUE(spin([&] { return !log.empty() && log.back() == "end"; }));
  EXPECT_EQ(log, (std::vector<std::string>{"kept", "end"}));
}

// A press arms a hold timer; its release arrives while a long job keeps the loop from reading
// input. The release must be handled before the timer runs, as it came first.
TEST_F(MainLoopTest, InputThatArrivedDuringAJobIsHandledBeforeTheNextJob) {
  auto hold = std::make_shared<WorkItem>(note("hold"));
  bool releaseWaiting = false;
  // Called before "busy" too, when no release is waiting yet, and then does nothing. The exchange
  // resets the flag, so the release is logged once.
  loop->setBeforeEachJob([&] {
    if (!std::exchange(releaseWaiting, false)) return;
    log.push_back("release");
    hold->cancel();
  });
  loop->postAfter(0.01, hold);
  // The job sleeps 30 ms, past the hold's due time of 10 ms, so the hold is overdue when it ends.
  // The hook then runs first and cancels it.
  loop->post([&] {
    std::this_thread::sleep_for(30ms);
    releaseWaiting = true;
    log.push_back("busy");
  });
  loop->postAfter(0.05, note("end"));
  ASSERT_TRUE(spin([&] { return !log.empty() && log.back() == "end"; }));
  EXPECT_EQ(log, (std::vector<std::string>{"busy", "release", "end"}));
  // The hook refers to locals of this test, while the loop belongs to the fixture and outlives
  // them.
  loop->setBeforeEachJob(nullptr);
}

TEST_F(MainLoopTest, PostsFromOtherThreadsAllRunOnTheMainThreadInEachThreadsOrder) {
  constexpr int kThreads = 4, kEach = 500;
  const auto mainThread = std::this_thread::get_id();
  // Needs no lock, as the worker threads only post; the jobs that touch `seen` and `offMain` are
  // expected on the main thread, which the test checks.
  std::vector<std::vector<int>> seen(kThreads);
  bool offMain = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        loop->post([&, t, i] {
          offMain |= std::this_thread::get_id() != mainThread;
          seen[t].push_back(i);
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(spin([&] {
    size_t total = 0;
    for (auto& s : seen) total += s.size();
    return total == kThreads * kEach;
  }));
  EXPECT_FALSE(offMain);
  for (auto& s : seen) EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
}

TEST_F(MainLoopTest, TimersRepeatUntilInvalidatedAndOneShotsFireOnce) {
  int repeats = 0, once = 0;
  auto repeating = loop->scheduleTimer(0.005, true, [&](Timer& t) {
    if (++repeats == 3) t.invalidate();
  });
  auto oneShot = loop->scheduleTimer(0.005, false, [&](Timer&) { ++once; });
  // Leaves room for about twenty periods of 5 ms, so a timer firing after its invalidation or a
  // second one-shot would raise the counts.
  loop->postAfter(0.1, note("end"));
  ASSERT_TRUE(spin([&] { return !log.empty(); }));
  EXPECT_EQ(repeats, 3);
  EXPECT_EQ(once, 1);
  EXPECT_FALSE(repeating->isValid());
  EXPECT_FALSE(oneShot->isValid());
}

TEST_F(MainLoopTest, DroppedTimerKeepsFiringUntilInvalidated) {
  int fires = 0;
  // The returned handle is dropped at once, so the loop itself must keep the timer alive until the
  // callback invalidates it.
  loop->scheduleTimer(0.002, true, [&](Timer& t) {
    if (++fires == 2) t.invalidate();
  });
  loop->postAfter(0.05, note("end"));
  ASSERT_TRUE(spin([&] { return !log.empty(); }));
  EXPECT_EQ(fires, 2);
}

TEST_F(MainLoopTest, ClockReadsWallTimeAndSleepBlocks) {
  // std::time gives whole seconds, so the two readings can differ by almost one even when taken
  // together.
  EXPECT_NEAR(loop->now(), static_cast<double>(std::time(nullptr)), 2.0);
  const double before = loop->now();
  loop->sleep(0.05);
  // The bound is 1 ms under the time slept, to allow for clock rounding.
  EXPECT_GE(loop->now() - before, 0.049);
}

}  // namespace
}  // namespace mv::linux_platform
