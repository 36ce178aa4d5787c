#include "platform/speech/whisper/log_mel.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace mv::whisper {

namespace {

// The 400-point real DFT is a matrix product: frames [B x 400] times a [400 x 400] matrix whose
// first 201 columns are the window times cos(2πnk/400) for the bins k = 0..200 and whose other
// 199 are the window times sin(2πnk/400) for k = 1..199 (bins 0 and 200 have no imaginary part).
// The sign of the sine does not matter for the power.
constexpr int kDftColumns = kFftBins + (kFftBins - 2);
static_assert(kDftColumns == kFftSize);
// Frames per matrix product: the block of frames and its spectrum stay in the cache.
constexpr int kBlock = 256;

// Slaney's mel scale (librosa's hz_to_mel with htk=False): linear below 1 kHz, logarithmic above.
constexpr double kMinLogHz = 1000.0;
constexpr double kLinearHzPerMel = 200.0 / 3.0;
constexpr double kMinLogMel = kMinLogHz / kLinearHzPerMel;
const double kLogStep = std::log(6.4) / 27.0;

double hzToMel(double hz) {
  if (hz < kMinLogHz) return hz / kLinearHzPerMel;
  return kMinLogMel + std::log(hz / kMinLogHz) / kLogStep;
}

double melToHz(double mel) {
  if (mel < kMinLogMel) return mel * kLinearHzPerMel;
  return kMinLogHz * std::exp(kLogStep * (mel - kMinLogMel));
}

std::vector<double> periodicHann() {
  std::vector<double> window(kFftSize);
  for (int n = 0; n < kFftSize; ++n) window[n] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / kFftSize);
  return window;
}

// The window folded into the DFT matrix, [kFftSize x kDftColumns] row-major. The angles are
// reduced exactly (n·k mod 400) before the double-precision cosine, then rounded to float.
const std::vector<float>& dftMatrix() {
  static const std::vector<float> matrix = [] {
    const std::vector<double> window = periodicHann();
    std::vector<float> m(static_cast<size_t>(kFftSize) * kDftColumns);
    for (int n = 0; n < kFftSize; ++n) {
      float* row = m.data() + static_cast<size_t>(n) * kDftColumns;
      for (int k = 0; k < kFftBins; ++k) {
        const double angle = 2.0 * std::numbers::pi * ((n * k) % kFftSize) / kFftSize;
        row[k] = static_cast<float>(window[n] * std::cos(angle));
      }
      for (int k = 1; k < kFftBins - 1; ++k) {
        const double angle = 2.0 * std::numbers::pi * ((n * k) % kFftSize) / kFftSize;
        row[kFftBins + k - 1] = static_cast<float>(window[n] * std::sin(angle));
      }
    }
    return m;
  }();
  return matrix;
}

}  // namespace

std::vector<float> melFilters(int nMels) {
  if (nMels <= 0) return {};
  // The filters' corner frequencies: nMels + 2 points evenly spaced on the mel scale from 0 Hz
  // to the Nyquist frequency; the FFT bins' centres are k·sr/n_fft.
  const double nyquist = kSampleRate / 2.0;
  const double melMax = hzToMel(nyquist);
  std::vector<double> corners(static_cast<size_t>(nMels) + 2);
  for (size_t i = 0; i < corners.size(); ++i) {
    corners[i] = melToHz(melMax * static_cast<double>(i) / static_cast<double>(nMels + 1));
  }
  std::vector<float> filters(static_cast<size_t>(nMels) * kFftBins);
  for (int m = 0; m < nMels; ++m) {
    const double lower = corners[m], centre = corners[m + 1], upper = corners[m + 2];
    const double norm = 2.0 / (upper - lower);  // Slaney: each filter's area is the same
    for (int k = 0; k < kFftBins; ++k) {
      const double hz = nyquist * k / (kFftBins - 1);
      const double rising = (hz - lower) / (centre - lower);
      const double falling = (upper - hz) / (upper - centre);
      const double weight = std::max(0.0, std::min(rising, falling));
      filters[static_cast<size_t>(m) * kFftBins + k] = static_cast<float>(weight * norm);
    }
  }
  return filters;
}

LogMel::LogMel(int nMels) : nMels_(nMels), filters_(melFilters(nMels)) {
  const std::vector<double> window = periodicHann();
  window_.assign(window.begin(), window.end());
  dftMatrix();  // built once, here rather than on the first compute()
}

std::vector<float> LogMel::compute(std::span<const float> samples, int frames) const {
  frames = std::clamp(frames, 0, kWindowFrames);
  if (frames == 0 || nMels_ <= 0) return {};
  const std::vector<float>& dft = dftMatrix();

  // The reference pads (or cuts) the clip to the 30 s window with zeros, then reflects that
  // window at both ends by half an FFT: padded index p reads sample x[-p] before the start and
  // x[2(N-1) - p] past the end.
  const std::ptrdiff_t count = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(samples.size()), kWindowSamples);
  auto sample = [&](std::ptrdiff_t p) -> float {
    if (p < 0) p = -p;
    if (p >= kWindowSamples) p = 2 * (kWindowSamples - 1) - p;
    return p < count ? samples[static_cast<size_t>(p)] : 0.0f;
  };

  std::vector<float> out(static_cast<size_t>(nMels_) * frames);
  std::vector<float> block(static_cast<size_t>(kBlock) * kFftSize);
  std::vector<float> spectrum(static_cast<size_t>(kBlock) * kDftColumns);
  constexpr std::ptrdiff_t kHalf = kFftSize / 2;
  for (int first = 0; first < frames; first += kBlock) {
    const int rows = std::min(kBlock, frames - first);
    for (int r = 0; r < rows; ++r) {
      float* row = block.data() + static_cast<size_t>(r) * kFftSize;
      const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(first + r) * kHop - kHalf;
      if (start >= 0 && start + kFftSize <= count) {
        std::copy_n(samples.data() + start, kFftSize, row);
      } else {
        for (int n = 0; n < kFftSize; ++n) row[n] = sample(start + n);
      }
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, kDftColumns, kFftSize, 1.0f, block.data(), kFftSize,
                dft.data(), kDftColumns, 0.0f, spectrum.data(), kDftColumns);
    // The power spectrum in place: bin k's real part stays at k, its power replaces it.
    for (int r = 0; r < rows; ++r) {
      float* s = spectrum.data() + static_cast<size_t>(r) * kDftColumns;
      s[0] = s[0] * s[0];
      for (int k = 1; k < kFftBins - 1; ++k) {
        const float re = s[k], im = s[kFftBins + k - 1];
        s[k] = re * re + im * im;
      }
      s[kFftBins - 1] = s[kFftBins - 1] * s[kFftBins - 1];
    }
    // Mels [nMels x rows] = filters [nMels x 201] times the power's transpose, written straight
    // into the output's columns.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, nMels_, rows, kFftBins, 1.0f, filters_.data(), kFftBins,
                spectrum.data(), kDftColumns, 0.0f, out.data() + first, frames);
  }

  float maximum = -INFINITY;
  for (float& v : out) {
    v = std::log10(std::max(v, 1e-10f));
    maximum = std::max(maximum, v);
  }
  const float floor = maximum - 8.0f;
  for (float& v : out) v = (std::max(v, floor) + 4.0f) / 4.0f;
  return out;
}

}  // namespace mv::whisper
