#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "settings/prefs.h"

namespace mv {

// Turns microphone audio into text for one recording at a time. Every asynchronous answer (a
// recognition result, the stop timeout) carries the generation of the recording that asked for
// it and is dropped when the generation has moved on; start() and cancel() advance it,
// completing a stop does not. Main thread only, except the audio callback.
class Dictation : public std::enable_shared_from_this<Dictation> {
 public:
  enum class DictationError { noRecognizer, unavailable };
  // What the HUD says for the error, in the desktop's words.
  static std::string errorDescription(DictationError error, const Words& words);

  // Why start() failed: one of ours, or the audio engine's own description.
  struct StartError {
    std::optional<DictationError> dictationError;
    std::string localizedDescription;
  };

  static std::shared_ptr<Dictation> create(Platform& platform);
  Dictation(const Dictation&) = delete;
  Dictation& operator=(const Dictation&) = delete;

  // Begins a recording. A stop still waiting for its text is completed first, synchronously.
  std::optional<StartError> start();
  // Ends the audio; `completion` receives the final text once, on the main thread, at the first
  // of: a final result, a recognition error, 2.0 s (counted from the end of the model's load
  // when it still loads), or the next start(). A later cancel() or stop() discards it.
  void stop(std::function<void(std::string)> completion);
  // Discards the recording; a pending completion is never called.
  void cancel();

  // The root mean square of channel 0 over frameLength frames, in 32-bit float; 0 for no frames.
  static float level(const float* samples, uint32_t frameLength);

  std::function<void(const std::string&)> onPartial;
  std::function<void(float)> onLevel;
  // Called on the main thread when the model a recording waited for has loaded.
  std::function<void()> onLoaded;
  // Called on the main thread when the microphone of the recording under way, or of the one
  // waiting for its text, went away. The recording goes on as after a recognition error: what
  // was heard so far is its text, which the stop's completion receives as usual.
  std::function<void()> onMicrophoneLost;
  // The current recording's microphone went away.
  bool microphoneLost() const { return microphoneLost_; }
  // The recording started while the recognizer was still loading its model, which it still is.
  bool waitsForModel() const { return waitsForModel_; }

  // Read-only views for tests and tools.
  int64_t generation() const { return generation_; }
  const std::string& latest() const { return latest_; }
  bool stopPending() const { return static_cast<bool>(finished_); }

 private:
  explicit Dictation(Platform& platform);

  void complete();
  void modelLoaded(int64_t generation);
  void audioLost(int64_t generation);
  void scheduleStopTimeout();
  void handleResult(int64_t generation, const std::optional<RecognitionResult>& result,
                    const std::optional<RecognitionError>& error);
  void handleBuffer(const AudioBuffer& buffer);
  void setRequest(std::shared_ptr<RecognitionRequest> request);
  std::shared_ptr<RecognitionRequest> currentRequest();

  Platform& platform_;
  Prefs prefs_;
  std::unique_ptr<AudioEngine> engine_;
  // Shared with the audio thread: read and replaced only under requestMutex_.
  std::mutex requestMutex_;
  std::shared_ptr<RecognitionRequest> request_;
  std::shared_ptr<RecognitionTask> task_;
  std::string latest_;
  std::function<void(std::string)> finished_;
  int64_t generation_ = 0;
  bool waitsForModel_ = false;
  bool microphoneLost_ = false;
};

}  // namespace mv
