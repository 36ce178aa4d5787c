#pragma once

// The audio of one recognition between the audio thread and the decoder's worker: it is kept
// here while the decoder is still being made, and the worker takes it in batches.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/audio.h"

namespace mv::linux_platform::speech_internal {

// The decoders' sample rate: every model must be a 16 kHz one.
inline constexpr double kModelRate = 16000;

// The samples of one recognition on their way from the audio thread to the decoder: converted
// to 16-bit mono at the model's rate on the way in, taken in batches by the worker. The lock is
// held only to convert one buffer or to swap the batch out, so neither side waits for long.
// Audio waiting beyond two minutes is dropped: the worker has stalled.
class AudioQueue {
 public:
  AudioQueue();
  AudioQueue(const AudioQueue&) = delete;
  AudioQueue& operator=(const AudioQueue&) = delete;

  // Ignored once the audio has ended or been aborted, and for a buffer without samples.
  void append(const AudioBuffer& buffer);
  void end();
  void abort();

  struct Batch {
    bool aborted = false;
    bool ended = false;  // `out` holds the last of the audio
  };

  // Waits for audio, the end or an abort; moves everything waiting into `out`.
  Batch take(std::vector<int16_t>& out);

 private:
  // Averages the channels and resamples linearly to the model's rate. A linear resampler has no
  // anti-alias filter; it is a fallback for engines that cannot deliver 16 kHz themselves.
  void convert(const AudioBuffer& buffer);

  static int16_t toInt16(float x);

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int16_t> pending_;
  bool ended_ = false;
  bool aborted_ = false;
  double next_ = 0;
  float previous_ = 0;
};

}  // namespace mv::linux_platform::speech_internal
