// The hot paths of a recording and of the clipboard history: the level of every audio buffer
// (on the audio thread), a poll that finds nothing new (every 0.4 s for the life of the
// process where the platform cannot report changes), copying a large clipboard item, and
// recording large copies into a full history.
#include <benchmark/benchmark.h>
#include <malloc.h>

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

// 15 distinct texts of `size` bytes built from `unit`, differing in their first bytes as
// successive copies of a long text do.
std::vector<Bytes> distinctTexts(std::string_view unit, size_t size) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < ClipboardHistory::maxEntries; ++i) {
    std::string text = std::to_string(i) + " ";
    while (text.size() + unit.size() <= size) text += unit;
    out.push_back(makeBytes(std::move(text)));
  }
  return out;
}

// Heap bytes in use now, mapped blocks (large ones) included.
double heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

// Fills an empty history with 15 copies of 1 MiB each, one poll per copy. CPU per copy, and
// the bytes the history keeps beyond the texts themselves (which the pasteboard holds too),
// per byte of text: 0 when an entry shares its text with the pasteboard.
void recordCopies(benchmark::State& state, std::string_view unit) {
  const std::vector<Bytes> texts = distinctTexts(unit, 1u << 20);
  double textBytes = 0;
  for (const Bytes& t : texts) textBytes += static_cast<double>(t->size());
  double kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto f = std::make_unique<HistoryFixture>();
    const double before = heapInUse();
    state.ResumeTiming();
    for (const Bytes& text : texts) {
      f->platform.generalPasteboard.replace({StoredPasteboardItem({{std::string(pasteboard_type::kString), text}})});
      f->history->poll();
    }
    state.PauseTiming();
    kept += heapInUse() - before;
    if (f->history->entries.size() != texts.size()) state.SkipWithError("the copies were not all recorded");
    f.reset();
    state.ResumeTiming();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["copies"] = benchmark::Counter(iterations * static_cast<double>(texts.size()),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["keptBytes/textByte"] = benchmark::Counter(kept / iterations / textBytes);
}

void BM_Record15CopiesOf1MiBAscii(benchmark::State& state) { recordCopies(state, "The quick brown fox jumps. "); }
// Cyrillic and accented Latin, all of it in Normalization Form C already, as typed text is.
void BM_Record15CopiesOf1MiBNonAscii(benchmark::State& state) {
  recordCopies(state, "\xD0\xA1\xD1\x8A\xD0\xB5\xD1\x88\xD1\x8C \xC3\xA9t\xC3\xA9 \xC3\xBC\xC3\xA4 ");
}

BENCHMARK(BM_Level1024);
BENCHMARK(BM_ReferenceSumOfSquares1024);
BENCHMARK(BM_PollWithoutChange);
BENCHMARK(BM_CopyItems50MiB);
BENCHMARK(BM_Record15CopiesOf1MiBAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Record15CopiesOf1MiBNonAscii)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mv

BENCHMARK_MAIN();
