/*
 * Hands audio from a producing thread to a consuming one, converting it on the way in. append()
 * converts each buffer into pending_ under the lock, and take() sleeps until there is something to
 * report, then swaps pending_ out whole. end() and abort() set flags that are not reset here, so a
 * queue serves one recognition. After end() the waiting audio is still delivered; after abort() it
 * is not.
 */
#include "platform/speech/audio_queue.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace mv::linux_platform::speech_internal {

namespace {

// Audio waiting for the decoder beyond this is dropped: the worker has stalled.
constexpr size_t kMaxPendingSamples = 16000 * 120;

}  // namespace

AudioQueue::AudioQueue() { pending_.reserve(static_cast<size_t>(kModelRate) * 8); }

void AudioQueue::append(const AudioBuffer& buffer) {
  if (!buffer.floatChannelData || buffer.channelCount == 0 || buffer.frameLength == 0) return;
  for (uint32_t c = 0; c < buffer.channelCount; ++c) {
    if (!buffer.floatChannelData[c]) return;
  }
  {
    std::lock_guard lock(m_);
    if (ended_ || aborted_) return;
    convert(buffer);
  }
  cv_.notify_one();
}

void AudioQueue::end() {
  {
    std::lock_guard lock(m_);
    ended_ = true;
  }
  cv_.notify_one();
}

void AudioQueue::abort() {
  {
    std::lock_guard lock(m_);
    aborted_ = true;
  }
  cv_.notify_one();
}

AudioQueue::Batch AudioQueue::take(std::vector<int16_t>& out) {
  out.clear();
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return aborted_ || ended_ || !pending_.empty(); });
  if (aborted_) return Batch{true, true};
  // The caller's cleared vector becomes the new pending_ and brings its capacity along, so a
  // caller that passes the same vector each time lets two allocations alternate.
  pending_.swap(out);
  // Read under the same lock as the swap: once ended_ is set append() adds nothing, so no audio
  // can follow this batch.
  return Batch{false, ended_};
}

void AudioQueue::convert(const AudioBuffer& buffer) {
  const uint32_t n = buffer.frameLength;
  const uint32_t channels = buffer.channelCount;
  auto mono = [&](uint32_t i) {
    if (channels == 1) return buffer.floatChannelData[0][i];
    float sum = 0;
    for (uint32_t c = 0; c < channels; ++c) sum += buffer.floatChannelData[c][i];
    return sum / static_cast<float>(channels);
  };
  const double rate = buffer.format.sampleRate > 0 ? buffer.format.sampleRate : kModelRate;
  if (rate == kModelRate) {
    // Only the part of the buffer that still fits is kept; what is already waiting stays.
    size_t room = kMaxPendingSamples - std::min(kMaxPendingSamples, pending_.size());
    auto keep = static_cast<uint32_t>(std::min<size_t>(n, room));
    size_t at = pending_.size();
    pending_.resize(at + keep);
    for (uint32_t i = 0; i < keep; ++i) pending_[at + i] = toInt16(mono(i));
    return;
  }
  // Input samples per output sample: 48 kHz gives 3, 8 kHz gives 0.5. At 0.5 a first buffer of 4
  // samples leaves next_ at 3.5, which becomes -0.5 for the next buffer: halfway between previous_
  // and its first sample.
  const double step = rate / kModelRate;
  // next_ is where the next output sample falls, in input samples from this buffer's first;
  // -1 is the previous buffer's last sample.
  while (next_ <= n - 1) {
    double whole = std::floor(next_);
    auto i = static_cast<int64_t>(whole);
    float frac = static_cast<float>(next_ - whole);
    float a = i < 0 ? previous_ : mono(static_cast<uint32_t>(i));
    float b = i + 1 < static_cast<int64_t>(n) ? mono(static_cast<uint32_t>(i + 1)) : a;
    // next_ advances even when the sample is dropped, so the position in the input stays right.
    if (pending_.size() < kMaxPendingSamples) pending_.push_back(toInt16(a + (b - a) * frac));
    next_ += step;
  }
  next_ -= n;
  previous_ = mono(n - 1);
}

int16_t AudioQueue::toInt16(float x) {
  float scaled = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
  // The cast truncates toward zero, so half a unit away from zero is added first: 0.5 scales to
  // 16383.5 and becomes 16384.
  return static_cast<int16_t>(scaled + (scaled >= 0 ? 0.5f : -0.5f));
}

}  // namespace mv::linux_platform::speech_internal
