#include "platform/speech/whisper/log_mel.h"

#include <cblas.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace mv::whisper {

namespace {

// The 400-point real DFT as two matrix products over many frames at once, halved by the
// symmetry of the periodic Hann window (w[n] = w[400 - n], w[0] = 0) and of the DFT's cosines and
// sines: with e[n] = x[n] + x[400 - n] and o[n] = x[n] - x[400 - n] for n = 1..199, e[200] =
// x[200],
//   Re X[k] = sum over n = 1..200 of  w[n] cos(2πnk/400) e[n]     (k = 0..200)
//   Im X[k] = sum over n = 1..199 of -w[n] sin(2πnk/400) o[n]     (k = 1..199; 0 for k = 0, 200)
// The sign of the imaginary part does not matter for the power.
constexpr int kEven = kFftSize / 2;      // e[1..200]
constexpr int kOdd = kFftSize / 2 - 1;   // o[1..199]
constexpr int kImag = kFftBins - 2;      // bins 1..199
// Frames per matrix product, always this many (the last block padded with silence): every
// frame is computed in the same place of the same product whatever `frames` is, so a frame's
// values never depend on it.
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

double periodicHann(int n) { return 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / kFftSize); }

// The angles are reduced exactly (n·k mod 400) before the double-precision cosine and sine, then
// the products rounded to float.
double angle(int n, int k) { return 2.0 * std::numbers::pi * ((n * k) % kFftSize) / kFftSize; }

struct DftMatrices {
  std::vector<float> cosines;  // [kEven x kFftBins]: row n - 1, column k
  std::vector<float> sines;    // [kOdd x kImag]: row n - 1, column k - 1
};

const DftMatrices& dftMatrices() {
  static const DftMatrices matrices = [] {
    DftMatrices m;
    m.cosines.resize(static_cast<size_t>(kEven) * kFftBins);
    m.sines.resize(static_cast<size_t>(kOdd) * kImag);
    for (int n = 1; n <= kEven; ++n) {
      for (int k = 0; k < kFftBins; ++k) {
        m.cosines[static_cast<size_t>(n - 1) * kFftBins + k] = static_cast<float>(periodicHann(n) * std::cos(angle(n, k)));
      }
    }
    for (int n = 1; n <= kOdd; ++n) {
      for (int k = 1; k <= kImag; ++k) {
        m.sines[static_cast<size_t>(n - 1) * kImag + k - 1] = static_cast<float>(periodicHann(n) * std::sin(angle(n, k)));
      }
    }
    return m;
  }();
  return matrices;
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
  window_.resize(kFftSize);
  for (int n = 0; n < kFftSize; ++n) window_[n] = static_cast<float>(periodicHann(n));
  dftMatrices();  // built once, here rather than on the first compute()
}

std::vector<float> LogMel::compute(std::span<const float> samples, int frames) const {
  frames = std::clamp(frames, 0, kWindowFrames);
  if (frames == 0 || nMels_ <= 0) return {};
  const DftMatrices& dft = dftMatrices();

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
  std::vector<float> even(static_cast<size_t>(kBlock) * kEven);
  std::vector<float> odd(static_cast<size_t>(kBlock) * kOdd);
  std::vector<float> real(static_cast<size_t>(kBlock) * kFftBins);
  std::vector<float> imag(static_cast<size_t>(kBlock) * kImag);
  std::vector<float> mels(static_cast<size_t>(nMels_) * kBlock);
  std::array<float, kFftSize> frame{};
  constexpr std::ptrdiff_t kHalf = kFftSize / 2;
  for (int first = 0; first < frames; first += kBlock) {
    const int rows = std::min(kBlock, frames - first);
    for (int r = 0; r < kBlock; ++r) {
      float* e = even.data() + static_cast<size_t>(r) * kEven;
      float* o = odd.data() + static_cast<size_t>(r) * kOdd;
      if (r >= rows) {
        std::fill_n(e, kEven, 0.0f);
        std::fill_n(o, kOdd, 0.0f);
        continue;
      }
      const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(first + r) * kHop - kHalf;
      const float* x = frame.data();
      if (start >= 0 && start + kFftSize <= count) {
        x = samples.data() + start;
      } else {
        for (int n = 0; n < kFftSize; ++n) frame[n] = sample(start + n);
      }
      for (int n = 1; n < kEven; ++n) {
        e[n - 1] = x[n] + x[kFftSize - n];
        o[n - 1] = x[n] - x[kFftSize - n];
      }
      e[kEven - 1] = x[kEven];
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, kBlock, kFftBins, kEven, 1.0f, even.data(), kEven,
                dft.cosines.data(), kFftBins, 0.0f, real.data(), kFftBins);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, kBlock, kImag, kOdd, 1.0f, odd.data(), kOdd,
                dft.sines.data(), kImag, 0.0f, imag.data(), kImag);
    // The power spectrum in place of the real parts.
    for (int r = 0; r < kBlock; ++r) {
      float* re = real.data() + static_cast<size_t>(r) * kFftBins;
      const float* im = imag.data() + static_cast<size_t>(r) * kImag;
      re[0] = re[0] * re[0];
      for (int k = 1; k < kFftBins - 1; ++k) re[k] = re[k] * re[k] + im[k - 1] * im[k - 1];
      re[kFftBins - 1] = re[kFftBins - 1] * re[kFftBins - 1];
    }
    // Mels [nMels x kBlock] = filters [nMels x 201] times the power's transpose.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, nMels_, kBlock, kFftBins, 1.0f, filters_.data(), kFftBins,
                real.data(), kFftBins, 0.0f, mels.data(), kBlock);
    for (int m = 0; m < nMels_; ++m) {
      std::copy_n(mels.data() + static_cast<size_t>(m) * kBlock, rows,
                  out.data() + static_cast<size_t>(m) * frames + first);
    }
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
