// The gesture filter sits in the path of every click and key press the user makes: a passed
// event must cost next to nothing and allocate nothing.
#include <benchmark/benchmark.h>

#include <sstream>

#include "alloc_counter.h"
#include "app/controller.h"
#include "platform/sim/sim_platform.h"

namespace mv {
namespace {

struct Fixture {
  std::ostringstream sink;
  sim::SimPlatform platform{sink};
  std::shared_ptr<Controller> controller = Controller::create(platform);
};

Event makeEvent(EventKind kind, Button button = Button::kLeft) { return Event::mouse(kind, {100, 200}, button); }

// Runs `event` through the tap callback (as the system would) and reports allocations per call.
void runPassThrough(benchmark::State& state, Event event) {
  Fixture f;
  f.controller->installTap();
  void* userInfo = f.controller.get();
  uint64_t before = bench::allocationCount();
  for (auto _ : state) {
    Event* verdict = tapCallback(event.kind, &event, userInfo);
    benchmark::DoNotOptimize(verdict);
    if (!verdict) state.SkipWithError("event was swallowed");
  }
  state.counters["allocs/event"] =
      benchmark::Counter(static_cast<double>(bench::allocationCount() - before) / static_cast<double>(state.iterations()));
}

void BM_PassLeftDown(benchmark::State& state) { runPassThrough(state, makeEvent(EventKind::kButtonDown)); }
void BM_PassLeftUp(benchmark::State& state) { runPassThrough(state, makeEvent(EventKind::kButtonUp)); }
void BM_PassKeyDown(benchmark::State& state) {
  runPassThrough(state, Event::keyboard(Key::kEscape, true, {100, 200}));
}
void BM_PassOtherButton(benchmark::State& state) {
  runPassThrough(state, makeEvent(EventKind::kButtonDown, Button::kBack));
}
void BM_PassMarkedMiddleDown(benchmark::State& state) {
  Event e = makeEvent(EventKind::kButtonDown, Button::kMiddle);
  e.sourceTag = kSyntheticMarker;
  runPassThrough(state, e);
}

// A middle press: schedules the hold timer. The release that follows cancels it and queues the
// replay; the queue is drained outside the timed region every so often.
void BM_MiddlePressAndRelease(benchmark::State& state) {
  Fixture f;
  Event down = makeEvent(EventKind::kButtonDown, Button::kMiddle);
  Event up = makeEvent(EventKind::kButtonUp, Button::kMiddle);
  uint64_t allocations = 0;
  int64_t n = 0;
  for (auto _ : state) {
    uint64_t before = bench::allocationCount();
    benchmark::DoNotOptimize(f.controller->handle(down.kind, &down));
    benchmark::DoNotOptimize(f.controller->handle(up.kind, &up));
    allocations += bench::allocationCount() - before;
    if (++n % 4096 == 0) {
      state.PauseTiming();
      f.platform.queue.runUntil(f.platform.queue.nowNanos() + 1000000000);
      state.ResumeTiming();
    }
  }
  state.counters["allocs/pair"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}

BENCHMARK(BM_PassLeftDown);
BENCHMARK(BM_PassLeftUp);
BENCHMARK(BM_PassKeyDown);
BENCHMARK(BM_PassOtherButton);
BENCHMARK(BM_PassMarkedMiddleDown);
BENCHMARK(BM_MiddlePressAndRelease);

}  // namespace
}  // namespace mv

BENCHMARK_MAIN();
