// Typing splits the text to type into short runs of characters, and the clipboard history
// describes every new clip, however large. Both must stay fast on long, mixed text.
#include <benchmark/benchmark.h>
#include <unicode/brkiter.h>

#include <memory>
#include <sstream>

#include "alloc_counter.h"
#include "clipboard/describe.h"
#include "platform/sim/sim_pasteboard.h"
#include "platform/sim/trace.h"
#include "text/unicode.h"

namespace mv {
namespace {

// `clusters` user-perceived characters cycling through ASCII, accented letters (composed and
// decomposed), CJK, emoji with skin-tone modifiers, a ZWJ sequence, flags and whitespace.
std::u16string mixedText(size_t clusters) {
  static const std::u16string kPieces[] = {
      u"T", u"y", u"p", u"e", u" ", u"\u00E9", u"e\u0301", u"\u4E2D", u"\u6587", u"\U0001F44D\U0001F3FD",
      u"\U0001F468\u200D\U0001F469\u200D\U0001F467", u"\U0001F1E9\U0001F1EA", u"a", u"\n", u"\u00FC", u"k",
  };
  std::u16string text;
  for (size_t i = 0; i < clusters; ++i) text += kPieces[i % std::size(kPieces)];
  return text;
}

void reportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs/call"] = benchmark::Counter(static_cast<double>(bench::allocationCount() - before) /
                                                     static_cast<double>(state.iterations()));
}

void BM_GraphemeRuns(benchmark::State& state) {
  const size_t clusters = static_cast<size_t>(state.range(0));
  const std::u16string text = mixedText(clusters);
  if (text::graphemeCount(text::toUtf8(text)) != clusters) state.SkipWithError("the text miscounts");
  uint64_t before = bench::allocationCount();
  for (auto _ : state) {
    auto runs = text::graphemeRuns(text, 16);
    benchmark::DoNotOptimize(runs.data());
  }
  reportAllocations(state, before);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * clusters));
}
BENCHMARK(BM_GraphemeRuns)->Arg(16)->Arg(100000)->Unit(benchmark::kMicrosecond);

// What a call would cost on top if it made its own iterator instead of reusing the thread's.
void BM_MakeCharacterIterator(benchmark::State& state) {
  for (auto _ : state) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    benchmark::DoNotOptimize(it.get());
  }
}
BENCHMARK(BM_MakeCharacterIterator)->Unit(benchmark::kMicrosecond);

// A 1 MiB text clip: prose with line breaks and runs of spaces, some of it non-ASCII.
void BM_DescribeText(benchmark::State& state) {
  std::string text;
  const std::string line =
      "Lorem ipsum  dolor sit amet,\tcaf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\n";
  while (text.size() < (1u << 20)) text += line;
  text.resize(1u << 20);
  std::ostringstream sink;
  sim::Trace trace(sink, [] { return int64_t{0}; });
  sim::SimPasteboard pasteboard(trace);
  StoredPasteboardItem item;
  item.setData(makeBytes(text), pasteboard_type::kString);
  pasteboard.replace({item});
  uint64_t before = bench::allocationCount();
  for (auto _ : state) {
    ClipDescription d = describe(pasteboard);
    benchmark::DoNotOptimize(d.key.payload().data());
  }
  reportAllocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DescribeText)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace mv

BENCHMARK_MAIN();
