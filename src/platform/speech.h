#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio.h"

namespace mv {

struct RecognitionResult {
  std::string formattedString;  // the whole text so far, punctuated
  bool isFinal = false;
};

struct RecognitionError {
  std::string description;
};

// An audio-buffer recognition request: audio goes in from the audio thread, results come out
// through the task's handler.
class RecognitionRequest {
 public:
  virtual ~RecognitionRequest() = default;
  virtual void setShouldReportPartialResults(bool on) = 0;
  virtual void setRequiresOnDeviceRecognition(bool on) = 0;
  virtual void setAddsPunctuation(bool on) = 0;
  // Thread-safe; called on the audio thread. The buffer is copied if it is kept.
  virtual void append(const AudioBuffer& buffer) = 0;
  // No more audio comes; a final result follows later.
  virtual void endAudio() = 0;
};

class RecognitionTask {
 public:
  virtual ~RecognitionTask() = default;
  virtual void finish() = 0;
  virtual void cancel() = 0;
};

// Called on a thread of the recognizer's choosing, any number of times, with a result, an
// error, or both.
using RecognitionHandler =
    std::function<void(std::optional<RecognitionResult> result, std::optional<RecognitionError> error)>;

class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  virtual bool isAvailable() = 0;
  virtual bool supportsOnDeviceRecognition() = 0;
  virtual std::shared_ptr<RecognitionTask> recognitionTask(std::shared_ptr<RecognitionRequest> request,
                                                           RecognitionHandler handler) = 0;
  // True while the recognizer still loads what it needs (a model): a recognition started
  // meanwhile keeps its audio and is served once loading is over.
  virtual bool isLoading() { return false; }
  // Calls `loaded` once loading is over, on any thread; at once when nothing loads.
  virtual void whenLoaded(std::function<void()> loaded) { loaded(); }
};

class SpeechService {
 public:
  virtual ~SpeechService() = default;
  // A recognizer for the locale with that identifier, or null when it is not supported.
  virtual std::shared_ptr<SpeechRecognizer> recognizer(std::string_view localeIdentifier) = 0;
  // A recognizer for the system's default language, or null.
  virtual std::shared_ptr<SpeechRecognizer> defaultRecognizer() = 0;
  // The supported locales' identifiers, in the order the platform delivers them.
  virtual std::vector<std::string> supportedLocales() = 0;
  virtual std::shared_ptr<RecognitionRequest> makeRequest() = 0;
  // True where recognition never leaves the machine, whatever a request asks: the on-device
  // switch then shows on and cannot be changed.
  virtual bool alwaysOnDevice() const { return false; }
};

}  // namespace mv
