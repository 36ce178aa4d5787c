// The Whisper engine's front end: the log-mel features of a clip are computed on every
// transcription, before the encoder. The budget: 30 s of audio well under 30 ms on one core.
// The BLAS's thread count is the benchmark's argument (openblas_set_num_threads, global to the
// process, as the engine sets it).
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "platform/speech/whisper/log_mel.h"

namespace mv::whisper {
namespace {

// Speech-like audio: a few harmonics of a wandering pitch and some noise.
std::vector<float> audio(int seconds) {
  std::vector<float> samples(static_cast<size_t>(seconds) * kSampleRate);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  double phase = 0;
  for (size_t n = 0; n < samples.size(); ++n) {
    const double t = static_cast<double>(n) / kSampleRate;
    phase += 2 * std::numbers::pi * (140 + 40 * std::sin(2 * std::numbers::pi * 0.7 * t)) / kSampleRate;
    double v = 0;
    for (int h = 1; h <= 6; ++h) v += std::sin(h * phase) / h;
    samples[n] = static_cast<float>(0.2 * v) + noise(rng);
  }
  return samples;
}

// Arguments: mels, seconds of audio (its frames computed), BLAS threads.
void BM_LogMel(benchmark::State& state) {
  const int mels = static_cast<int>(state.range(0));
  const int seconds = static_cast<int>(state.range(1));
  openblas_set_num_threads(static_cast<int>(state.range(2)));
  const std::vector<float> samples = audio(seconds);
  const LogMel logMel(mels);
  const int frames = seconds * kSampleRate / kHop;
  for (auto _ : state) benchmark::DoNotOptimize(logMel.compute(samples, frames));
  state.counters["audio_s_per_s"] = benchmark::Counter(static_cast<double>(seconds) * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogMel)
    ->ArgNames({"mels", "seconds", "threads"})
    ->Args({80, 30, 1})
    ->Args({128, 30, 1})
    ->Args({80, 5, 1})
    ->Args({80, 30, 4})
    ->Unit(benchmark::kMillisecond);

void BM_MelFilters(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(melFilters(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_MelFilters)->Arg(80)->Arg(128)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace mv::whisper

BENCHMARK_MAIN();
