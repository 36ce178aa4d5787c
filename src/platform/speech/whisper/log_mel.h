#pragma once

// The log-mel front end a Whisper model was trained on: 16 kHz mono, a 400-point FFT of a
// periodic Hann window every 160 samples (the signal reflected at its start, as a centred STFT
// does), power spectrum through Slaney-scale mel filters, log10 clamped at 1e-10 and at the
// window's maximum minus 8, then (x + 4) / 4.

#include <span>
#include <vector>

namespace mv::whisper {

inline constexpr int kSampleRate = 16000;
inline constexpr int kFftSize = 400;
inline constexpr int kHop = 160;
inline constexpr int kFftBins = kFftSize / 2 + 1;
// The model's input window: 30 s, 3000 frames.
inline constexpr int kWindowSamples = 30 * kSampleRate;
inline constexpr int kWindowFrames = kWindowSamples / kHop;

// Slaney-scale triangular filters with Slaney area normalisation, [nMels x kFftBins] row-major
// (what librosa.filters.mel(sr=16000, n_fft=400, n_mels=nMels) gives).
std::vector<float> melFilters(int nMels);

class LogMel {
 public:
  explicit LogMel(int nMels);

  int mels() const { return nMels_; }

  // The first `frames` columns (at most kWindowFrames) of what the reference front end gives
  // for `samples` zero-padded (or cut) to the 30 s window: row-major [mels() x frames]. Frame f
  // is centred on sample f * kHop, so samples from (frames - 1) * kHop + kFftSize / 2 on are
  // ignored. The clamp's maximum is taken over the frames computed, which equals the window's
  // whenever the frames left out hear only the zero padding (frames * kHop >= samples.size() +
  // kFftSize / 2). A frame's values do not depend on `frames` otherwise: the first columns of
  // a longer call are the same, bit for bit, as long as the clamp's maximum is (and the BLAS's
  // thread count).
  std::vector<float> compute(std::span<const float> samples, int frames) const;

 private:
  int nMels_;
  std::vector<float> filters_;
  std::vector<float> window_;
};

}  // namespace mv::whisper
