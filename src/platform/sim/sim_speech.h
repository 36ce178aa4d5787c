#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "platform/speech.h"

namespace mv::sim {

class Trace;

// The recognizer service. `partial`, `final` and `recognition-error` are delivered by the most
// recently made task's handler on a thread of its own, as a real recognizer would.
class SimSpeech final : public SpeechService {
 public:
  enum class Mode { kOk, kUnavailable, kNone };
  explicit SimSpeech(Trace& trace) : trace_(trace) {}

  std::shared_ptr<SpeechRecognizer> recognizer(std::string_view localeIdentifier) override;
  std::shared_ptr<SpeechRecognizer> defaultRecognizer() override;
  std::vector<std::string> supportedLocales() override { return locales; }
  std::shared_ptr<RecognitionRequest> makeRequest() override;

  // Delivers to the newest task's handler from another thread, and waits for that thread.
  // Returns false when no task was ever made.
  bool deliver(std::optional<RecognitionResult> result, std::optional<RecognitionError> error);
  // Buffers appended to the newest request (read from any thread).
  int buffersAppended() const;

  Mode mode = Mode::kOk;
  bool onDevice = true;
  std::vector<std::string> locales{"en-US"};

 private:
  class Recognizer;
  class Request;
  class Task;
  std::shared_ptr<SpeechRecognizer> make(std::string label);
  Trace& trace_;
  RecognitionHandler newestHandler_;
  std::shared_ptr<Request> newestRequest_;
};

// The microphone. `buffer` lines are delivered to the running engine's tap on an audio thread of
// their own.
class SimAudio final : public AudioService {
 public:
  explicit SimAudio(Trace& trace) : trace_(trace) {}
  std::unique_ptr<AudioEngine> makeEngine() override;

  // A square wave of `frames` frames and that amplitude, or a buffer without float data. Does
  // nothing unless the newest engine runs with a tap on bus 0.
  void deliver(uint32_t frames, float amplitude, bool withFloatData);

  // The newest engine's tap on bus 0 while it runs, for callers that drive the audio thread
  // themselves; empty otherwise.
  AudioTapBlock runningTap() const;

  // The running engine's microphone goes away: its lost handler is called from an audio thread,
  // once per start. Does nothing unless the newest engine runs.
  void lose();

  std::optional<std::string> startFailure;

 private:
  class Engine;
  Trace& trace_;
  Engine* newest_ = nullptr;
};

}  // namespace mv::sim
