#include "platform/speech/whisper/log_mel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace mv::whisper {
namespace {

struct FilterValue {
  int mels, mel, bin;
  double value;  // transformers' mel_filter_bank(norm="slaney", mel_scale="slaney"), as librosa
};

TEST(MelFiltersTest, HaveTheShapeAndValuesOfLibrosas) {
  const std::vector<FilterValue> values = {
      {80, 0, 1, 0.024862593984176087},    {80, 1, 1, 0.0019908218880980706},  {80, 1, 2, 0.022871772096078023},
      {80, 40, 42, 0.005411105098683169},  {80, 40, 43, 0.014735565741439168}, {80, 40, 44, 0.0065181896946609275},
      {80, 79, 186, 0.00036674167978492585}, {80, 79, 188, 0.001299398366248771},
      {128, 0, 1, 0.012373986332636965},   {128, 1, 1, 0.03039256487135522},   {128, 64, 42, 0.006749682704665422},
      {128, 64, 43, 0.01809151762107613},  {128, 127, 191, 0.00047569508346930465},
      {128, 127, 193, 0.002758648379246973},
  };
  for (int mels : {80, 128}) {
    const std::vector<float> filters = melFilters(mels);
    ASSERT_EQ(filters.size(), static_cast<size_t>(mels) * kFftBins);
    EXPECT_TRUE(std::all_of(filters.begin(), filters.end(), [](float w) { return w >= 0.0f; }));
    // Bin 0 (0 Hz) and bin 200 (8 kHz) are the first and last corners: no filter weighs them.
    for (int m = 0; m < mels; ++m) {
      EXPECT_EQ(filters[static_cast<size_t>(m) * kFftBins], 0.0f) << m;
      EXPECT_EQ(filters[static_cast<size_t>(m) * kFftBins + kFftBins - 1], 0.0f) << m;
    }
    double total = 0;
    for (float w : filters) total += w;
    EXPECT_NEAR(total, mels == 80 ? 1.9990241029178577 : 3.1909855285406996, 1e-5);
  }
  for (const auto& v : values) {
    const std::vector<float> filters = melFilters(v.mels);
    EXPECT_NEAR(filters[static_cast<size_t>(v.mel) * kFftBins + v.bin], v.value, 1e-8)
        << v.mels << " mels, filter " << v.mel << ", bin " << v.bin;
  }
  EXPECT_TRUE(melFilters(0).empty());
}

// A cosine centred on FFT bin k, amplitude a, phase 0: the reflection at the start continues it
// exactly, so every frame but the last (which reaches past the window's end) sees the same
// periodic-Hann-windowed spectrum: power (100a)² at bin k and (50a)² at k ± 1, nothing else.
std::vector<float> cosine(int bin, double amplitude, size_t count) {
  std::vector<float> samples(count);
  for (size_t n = 0; n < count; ++n) {
    samples[n] = static_cast<float>(amplitude * std::cos(2.0 * std::numbers::pi * bin * static_cast<double>(n % kFftSize) /
                                                         kFftSize));
  }
  return samples;
}

TEST(LogMelTest, ACosineLightsTheFiltersOverItsBins) {
  for (int mels : {80, 128}) {
    SCOPED_TRACE(mels);
    const int bin = 25;  // 1 kHz
    const double a = 0.5;
    const LogMel logMel(mels);
    ASSERT_EQ(logMel.mels(), mels);
    const std::vector<float> out = logMel.compute(cosine(bin, a, kWindowSamples), kWindowFrames);
    ASSERT_EQ(out.size(), static_cast<size_t>(mels) * kWindowFrames);
    const std::vector<float> filters = melFilters(mels);
    std::vector<double> expected(static_cast<size_t>(mels));
    double loudest = -INFINITY;
    for (int m = 0; m < mels; ++m) {
      const float* f = filters.data() + static_cast<size_t>(m) * kFftBins;
      const double power = 1e4 * a * a * (f[bin] + 0.25 * f[bin - 1] + 0.25 * f[bin + 1]);
      expected[m] = std::log10(std::max(power, 1e-10));
      loudest = std::max(loudest, expected[m]);
    }
    for (int frame : {0, 1, 1500, kWindowFrames - 2}) {
      for (int m = 0; m < mels; ++m) {
        const float got = out[static_cast<size_t>(m) * kWindowFrames + frame];
        if (expected[m] > loudest - 7.0) {
          EXPECT_NEAR(got, (expected[m] + 4.0) / 4.0, 1e-5) << "frame " << frame << ", mel " << m;
        } else {  // clamped: below the loudest by 8 (within the last frame's difference)
          EXPECT_NEAR(got, (loudest - 8.0 + 4.0) / 4.0, 1e-3) << "frame " << frame << ", mel " << m;
        }
      }
    }
  }
}

TEST(LogMelTest, SilenceIsTheFloor) {
  const LogMel logMel(80);
  const std::vector<float> zeros(16000, 0.0f);
  for (const std::vector<float>& samples : {zeros, std::vector<float>{}}) {
    const std::vector<float> out = logMel.compute(samples, 100);
    ASSERT_EQ(out.size(), 80u * 100u);
    for (float v : out) ASSERT_EQ(v, (-10.0f + 4.0f) / 4.0f);  // log10(1e-10), nothing louder to clamp to
  }
}

TEST(LogMelTest, GivesAtMostTheWindowsFrames) {
  const LogMel logMel(80);
  const std::vector<float> samples = cosine(10, 0.1, 3200);
  EXPECT_TRUE(logMel.compute(samples, 0).empty());
  EXPECT_TRUE(logMel.compute(samples, -3).empty());
  EXPECT_EQ(logMel.compute(samples, kWindowFrames + 500).size(), 80u * kWindowFrames);
  EXPECT_EQ(logMel.compute(samples, 7).size(), 80u * 7u);
}

std::vector<float> column(const std::vector<float>& out, int mels, int frames, int frame) {
  std::vector<float> c(static_cast<size_t>(mels));
  for (int m = 0; m < mels; ++m) c[m] = out[static_cast<size_t>(m) * frames + frame];
  return c;
}

TEST(LogMelTest, FramesPastTheClipAreTheWindowsFirstColumns) {
  // 0.2 s of a chirp, 60 frames: every frame left out of the 3000 sees only the zero padding.
  std::vector<float> samples(3200);
  for (size_t n = 0; n < samples.size(); ++n) {
    const double t = static_cast<double>(n) / kSampleRate;
    samples[n] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * (200 + 4000 * t) * t));
  }
  const LogMel logMel(128);
  const int frames = 60;
  const std::vector<float> part = logMel.compute(samples, frames);
  const std::vector<float> whole = logMel.compute(samples, kWindowFrames);
  for (int f = 0; f < frames; ++f) EXPECT_EQ(column(part, 128, frames, f), column(whole, 128, kWindowFrames, f)) << f;
}

TEST(LogMelTest, FramesShorterThanTheClipIgnoreTheRest) {
  // The last of 50 frames ends at sample 49·160 + 200: what comes after changes nothing, even a
  // burst louder than everything before it (which the whole window's clamp would follow).
  std::vector<float> samples = cosine(30, 0.01, 16000);
  const LogMel logMel(80);
  const int frames = 50;
  const size_t used = (frames - 1) * kHop + kFftSize / 2;
  const std::vector<float> before = logMel.compute(std::vector<float>(samples.begin(), samples.begin() + used), frames);
  std::fill(samples.begin() + used, samples.end(), 0.9f);
  const std::vector<float> after = logMel.compute(samples, frames);
  EXPECT_EQ(before, after);
  // The sample just before that is heard.
  samples[used - 1] = 0.9f;
  EXPECT_NE(logMel.compute(samples, frames), before);
}

TEST(LogMelTest, AClipShorterThanAFrameReachesTheFirstTwoFrames) {
  // 100 samples: frame 0 (samples -200..199, the start reflected) and frame 1 (-40..359) hear
  // them, frame 2 (120..519) does not.
  const std::vector<float> samples = cosine(40, 0.5, 100);
  const LogMel logMel(80);
  const int frames = 10;
  const std::vector<float> out = logMel.compute(samples, frames);
  const float lowest = *std::min_element(out.begin(), out.end());
  const float highest = *std::max_element(out.begin(), out.end());
  EXPECT_FLOAT_EQ(lowest, highest - 2.0f);  // the clamp: 8 below the maximum, over 4
  for (int f = 0; f < frames; ++f) {
    const std::vector<float> c = column(out, 80, frames, f);
    const float top = *std::max_element(c.begin(), c.end());
    if (f < 2) {
      EXPECT_GT(top, lowest + 1.0f) << f;
    } else {
      EXPECT_TRUE(std::all_of(c.begin(), c.end(), [&](float v) { return v == lowest; })) << f;
    }
  }
}

TEST(LogMelTest, SamplesPastTheWindowAreCut) {
  const std::vector<float> window = cosine(17, 0.2, kWindowSamples);
  std::vector<float> longer = window;
  longer.resize(kWindowSamples + 8000, 0.7f);
  const LogMel logMel(80);
  EXPECT_EQ(logMel.compute(longer, kWindowFrames), logMel.compute(window, kWindowFrames));
}

}  // namespace
}  // namespace mv::whisper
