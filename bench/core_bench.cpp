// The hot paths of a recording and of the clipboard history: the level of every audio buffer
// (on the audio thread), a poll that finds nothing new (every 0.4 s for the life of the
// process), and copying a large clipboard item.
#include <benchmark/benchmark.h>

#include <cmath>
#include <sstream>
#include <vector>

#include "alloc_counter.h"
#include "clipboard/clipboard_history.h"
#include "platform/sim/sim_platform.h"
#include "speech/dictation.h"

namespace mv {
namespace {

std::vector<float> noise(size_t n) {
  std::vector<float> v(n);
  uint32_t x = 12345;
  for (auto& s : v) {
    x = x * 1664525u + 1013904223u;
    s = static_cast<float>(x >> 8) / 16777216.0f - 0.5f;
  }
  return v;
}

void BM_Level1024(benchmark::State& state) {
  auto samples = noise(1024);
  for (auto _ : state) benchmark::DoNotOptimize(Dictation::level(samples.data(), 1024));
}

// The yardstick: an explicitly vectorised sum of squares (eight lanes), then one square root.
typedef float v8f __attribute__((vector_size(32)));
float referenceRms(const float* x, uint32_t n) {
  v8f acc = {};
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    v8f v;
    __builtin_memcpy(&v, x + i, sizeof v);
    acc += v * v;
  }
  float sum = 0;
  for (int k = 0; k < 8; ++k) sum += acc[k];
  for (; i < n; ++i) sum += x[i] * x[i];
  return std::sqrt(sum / static_cast<float>(n ? n : 1));
}

void BM_ReferenceSumOfSquares1024(benchmark::State& state) {
  auto samples = noise(1024);
  for (auto _ : state) benchmark::DoNotOptimize(referenceRms(samples.data(), 1024));
}

struct HistoryFixture {
  std::ostringstream sink;
  sim::SimPlatform platform{sink};
  std::shared_ptr<ClipboardHistory> history = ClipboardHistory::create(platform);
};

void BM_PollWithoutChange(benchmark::State& state) {
  HistoryFixture f;
  uint64_t before = bench::allocationCount();
  for (auto _ : state) f.history->poll();
  state.counters["allocs/poll"] = benchmark::Counter(
      static_cast<double>(bench::allocationCount() - before) / static_cast<double>(state.iterations()));
}

void BM_CopyItems50MiB(benchmark::State& state) {
  std::vector<PasteboardItemRef> items{std::make_shared<StoredPasteboardItem>(
      std::vector<std::pair<std::string, Bytes>>{{std::string(pasteboard_type::kPNG), makeBytes(std::string(50u << 20, 'x'))},
                                                 {std::string(pasteboard_type::kString), makeBytes("caption")}})};
  uint64_t before = bench::allocationCount();
  bench::allocatedBytes();  // start counting bytes here
  for (auto _ : state) benchmark::DoNotOptimize(ClipboardHistory::copyItems(items));
  state.counters["allocs/copy"] = benchmark::Counter(
      static_cast<double>(bench::allocationCount() - before) / static_cast<double>(state.iterations()));
  state.counters["bytes/copy"] = benchmark::Counter(
      static_cast<double>(bench::allocatedBytes()) / static_cast<double>(state.iterations()));
}

BENCHMARK(BM_Level1024);
BENCHMARK(BM_ReferenceSumOfSquares1024);
BENCHMARK(BM_PollWithoutChange);
BENCHMARK(BM_CopyItems50MiB);

}  // namespace
}  // namespace mv

BENCHMARK_MAIN();
