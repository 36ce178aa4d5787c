#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/speech.h"
#include "wav_file.h"

// One dictation of a recording as the agent makes it: a request with partial results, the
// audio in 1024-frame buffers (as the audio thread delivers them) at the pace of speech or as
// fast as it goes, then endAudio(). What the user waits for is endAudio() to the final result.
struct Dictated {
  std::string text;  // the final text, or "<error: ...>"
  double latencyMs = 0;
};

// `afterBuffer` runs after each buffer is appended, with the frames appended so far.
inline Dictated dictate(mv::SpeechService& service, mv::SpeechRecognizer& recognizer,
                        const mv::testing_support::Wav& wav, bool punctuation, bool paced,
                        const std::function<void(size_t)>& afterBuffer = {}) {
  using Clock = std::chrono::steady_clock;
  Dictated run;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  Clock::time_point finalAt;
  auto request = service.makeRequest();
  request->setShouldReportPartialResults(true);
  request->setAddsPunctuation(punctuation);
  auto task = recognizer.recognitionTask(request, [&](std::optional<mv::RecognitionResult> result,
                                                      std::optional<mv::RecognitionError> error) {
    std::lock_guard lock(m);
    if (error) run.text = "<error: " + error->description + ">";
    if ((result && result->isFinal) || error) {
      if (result) run.text = result->formattedString;
      finalAt = Clock::now();
      done = true;
      cv.notify_all();
    }
  });
  const std::vector<float>& samples = wav.samples[0];
  const auto period = std::chrono::microseconds(static_cast<int64_t>(1024 / wav.sampleRate * 1e6));
  Clock::time_point next = Clock::now();
  for (size_t at = 0; at < samples.size(); at += 1024) {
    const float* channels[1] = {samples.data() + at};
    mv::AudioBuffer buffer;
    buffer.floatChannelData = channels;
    buffer.channelCount = 1;
    buffer.frameLength = static_cast<uint32_t>(std::min<size_t>(1024, samples.size() - at));
    buffer.format = mv::AudioFormat{wav.sampleRate, 1};
    // A capture thread hands over a buffer once it is full.
    if (paced) std::this_thread::sleep_until(next += period);
    request->append(buffer);
    if (afterBuffer) afterBuffer(at + buffer.frameLength);
  }
  const Clock::time_point ended = Clock::now();
  request->endAudio();
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
  run.latencyMs = std::chrono::duration<double, std::milli>(finalAt - ended).count();
  return run;
}
