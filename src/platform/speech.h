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

// A recognition model the user may choose, as the status menu lists it.
struct SpeechModelChoice {
  std::string id;     // what the settings store as speechModel
  std::string title;  // what it is, its size and what it is good for; a download's progress
  bool chosen = false;
  bool enabled = true;
};

// What the speech service has to tell about its models, for the HUD: a download's progress,
// its end, a model that cannot be used.
struct SpeechModelNotice {
  enum class Kind { kProgress, kReady, kFailed };
  Kind kind = Kind::kProgress;
  std::string text;
  std::string modelID;  // the model it is about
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

  // The models the user may choose between; empty where there is only one.
  virtual std::vector<SpeechModelChoice> modelChoices() { return {}; }
  // Makes `id` the model of the recognitions from now on. One that is not on disk is fetched
  // first when `fetch` allows it, and the model in use serves meanwhile; choosing it again
  // while it is being fetched stops the download. A kReady notice follows once it serves.
  virtual void chooseModel(std::string_view id, bool fetch) {
    (void)id;
    (void)fetch;
  }
  // `observer` runs on any thread whenever the choices, the supported locales or a download's
  // progress change, with a notice when there is something to tell the user.
  virtual void observeModels(std::function<void(std::optional<SpeechModelNotice>)> observer) { (void)observer; }
};

}  // namespace mv
