// Every partial result of an English dictation is formatted again as it grows, on the decoder's
// thread: the cost of a long hypothesis must stay small beside the decoding itself.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/speech/spoken_format.h"

namespace mv::linux_platform {
namespace {

// `words` words of dictation with spoken marks, numbers and nouns that look like marks.
std::string dictation(size_t words) {
  static const char* const kPieces[] = {"please", "send", "three", "hundred", "and", "twelve", "dollars", "to",
                                        "the",    "team", "before", "friday", "comma", "a", "trial", "period",
                                        "of",     "two",  "weeks",  "period", "i'm",   "sure", "new", "paragraph"};
  std::string text;
  for (size_t i = 0; i < words; ++i) {
    if (i > 0) text += ' ';
    text += kPieces[i % std::size(kPieces)];
  }
  return text;
}

void BM_FormatSpoken(benchmark::State& state) {
  const std::string text = dictation(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(formatSpoken(text));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FormatSpoken)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
}  // namespace mv::linux_platform

BENCHMARK_MAIN();
