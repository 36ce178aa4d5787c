#include "speech/dictation.h"

#include <cmath>

namespace mv {

namespace {
constexpr uint32_t kBufferFrames = 1024;
constexpr double kStopTimeoutSeconds = 2.0;
}  // namespace

std::string Dictation::errorDescription(DictationError error, const Words& words) {
  switch (error) {
    case DictationError::noRecognizer: return words.languageNotSupported();
    case DictationError::unavailable: return words.speechUnavailable();
  }
  return {};
}

std::shared_ptr<Dictation> Dictation::create(Platform& platform) {
  // std::make_shared cannot reach the private constructor. The object must be owned by a
  // shared_ptr, or weak_from_this() would yield empty references and the callbacks would do
  // nothing.
  return std::shared_ptr<Dictation>(new Dictation(platform));
}

Dictation::Dictation(Platform& platform)
    : platform_(platform), prefs_(platform.defaults(), platform.locale()), engine_(platform.audio().makeEngine()) {}

void Dictation::setRequest(std::shared_ptr<RecognitionRequest> request) {
  std::shared_ptr<RecognitionRequest> old;
  {
    std::lock_guard lock(requestMutex_);
    old = std::exchange(request_, std::move(request));
  }
  // `old` is released here, outside the lock; an audio thread still appending holds its own
  // reference.
}

std::shared_ptr<RecognitionRequest> Dictation::currentRequest() {
  std::lock_guard lock(requestMutex_);
  return request_;
}

std::optional<Dictation::StartError> Dictation::start() {
  if (finished_) complete();
  const int64_t myGeneration = ++generation_;
  waitsForModel_ = false;
  microphoneLost_ = false;

  const std::string localeID = prefs_.localeID();
  std::shared_ptr<SpeechRecognizer> recognizer = platform_.speech().recognizer(localeID);
  if (!recognizer) recognizer = platform_.speech().defaultRecognizer();
  const Words& words = platform_.words();
  if (!recognizer) return StartError{DictationError::noRecognizer, errorDescription(DictationError::noRecognizer, words)};
  if (!recognizer->isAvailable()) {
    return StartError{DictationError::unavailable, errorDescription(DictationError::unavailable, words)};
  }

  std::shared_ptr<RecognitionRequest> request = platform_.speech().makeRequest();
  request->setShouldReportPartialResults(true);
  if (prefs_.onDevice() && recognizer->supportsOnDeviceRecognition()) request->setRequiresOnDeviceRecognition(true);
  request->setAddsPunctuation(true);
  setRequest(request);
  latest_.clear();

  AudioInputNode& input = engine_->inputNode();
  AudioFormat format = input.outputFormat(0);
  input.removeTap(0);
  input.installTap(0, kBufferFrames, format, [weak = weak_from_this()](const AudioBuffer& buffer) {
    if (auto self = weak.lock()) self->handleBuffer(buffer);
  });
  engine_->setLostHandler([weak = weak_from_this(), &queue = platform_.mainQueue(), myGeneration](const std::string&) {
    queue.post([weak, myGeneration] {
      if (auto self = weak.lock()) self->audioLost(myGeneration);
    });
  });
  engine_->prepare();
  if (auto failure = engine_->start()) return StartError{std::nullopt, *failure};

  waitsForModel_ = recognizer->isLoading();
  if (waitsForModel_) {
    recognizer->whenLoaded([weak = weak_from_this(), &queue = platform_.mainQueue(), myGeneration] {
      queue.post([weak, myGeneration] {
        if (auto self = weak.lock()) self->modelLoaded(myGeneration);
      });
    });
  }
  task_ = recognizer->recognitionTask(
      request, [weak = weak_from_this(), &queue = platform_.mainQueue(), myGeneration](
                   std::optional<RecognitionResult> result, std::optional<RecognitionError> error) {
        // On the recognizer's thread: only hand the answer to the main thread.
        queue.post([weak, myGeneration, result = std::move(result), error = std::move(error)] {
          if (auto self = weak.lock()) self->handleResult(myGeneration, result, error);
        });
      });
  return std::nullopt;
}

void Dictation::handleBuffer(const AudioBuffer& buffer) {
  // On the audio thread: never waits for the main thread.
  if (auto request = currentRequest()) request->append(buffer);
  // A buffer without float samples has still been appended to the request; it just reports no
  // level.
  if (!buffer.floatChannelData || !buffer.floatChannelData[0]) return;
  float l = level(buffer.floatChannelData[0], buffer.frameLength);
  platform_.mainQueue().post([self = shared_from_this(), l] {
    if (self->onLevel) self->onLevel(l);
  });
}

float Dictation::level(const float* samples, uint32_t n) {
  // Eight independent partial sums let the compiler use vector lanes without reassociating a
  // single float accumulator.
  float partial[8] = {};
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; ++k) partial[k] += samples[i + k] * samples[i + k];
  }
  float sum = 0;
  for (float p : partial) sum += p;
  for (; i < n; ++i) sum += samples[i] * samples[i];
  // Ten samples of 0.5 put 2.0 into the partial sums and 0.5 into the tail: 2.5 / 10 = 0.25, whose
  // root is 0.5. For n == 0 the divisor 1 avoids 0 / 0, which would be NaN.
  return std::sqrt(sum / static_cast<float>(n == 0 ? 1 : n));
}

void Dictation::handleResult(int64_t generation, const std::optional<RecognitionResult>& result,
                             const std::optional<RecognitionError>& error) {
  if (generation != generation_) return;
  if (result) {
    latest_ = result->formattedString;
    if (onPartial) onPartial(latest_);
    if (result->isFinal) complete();
  } else if (error) {
    complete();
  }
}

void Dictation::stop(std::function<void(std::string)> completion) {
  finished_ = std::move(completion);
  if (engine_->isRunning()) engine_->stop();
  engine_->inputNode().removeTap(0);
  // The tap is removed before the request is told that its audio has ended.
  if (auto request = currentRequest()) request->endAudio();
  // Audio that waits for the model is decoded once it has loaded: the answer can come only then.
  if (!waitsForModel_) scheduleStopTimeout();
}

void Dictation::scheduleStopTimeout() {
  platform_.mainQueue().postAfter(kStopTimeoutSeconds, [weak = weak_from_this(), gen = generation_] {
    auto self = weak.lock();
    // The timer is not withdrawn when an answer arrives first: complete() then finds no pending
    // stop and returns.
    if (self && self->generation_ == gen) self->complete();
  });
}

void Dictation::modelLoaded(int64_t generation) {
  if (generation != generation_ || !waitsForModel_) return;
  waitsForModel_ = false;
  // stop() set no timer while the model was loading, so the wait begins here: a model that loads 5
  // s after stop() allows answers until 7 s.
  if (finished_) scheduleStopTimeout();
  if (onLoaded) onLoaded();
}

void Dictation::audioLost(int64_t generation) {
  // Its request keeps what it was given: the release ends its audio and gets the final text.
  if (generation != generation_ || microphoneLost_) return;
  microphoneLost_ = true;
  if (onMicrophoneLost) onMicrophoneLost();
}

void Dictation::complete() {
  // With no stop pending, a final result leaves its text in latest_ and the task and request in
  // place.
  if (!finished_) return;
  // Emptied before the call, so that a callback which itself calls start() does not complete the
  // same stop twice, and one which calls stop() keeps its new completion.
  auto callback = std::move(finished_);
  finished_ = nullptr;
  if (task_) task_->finish();
  task_.reset();
  setRequest(nullptr);
  callback(latest_);
}

void Dictation::cancel() {
  ++generation_;
  waitsForModel_ = false;
  microphoneLost_ = false;
  finished_ = nullptr;
  if (engine_->isRunning()) engine_->stop();
  engine_->inputNode().removeTap(0);
  if (task_) task_->cancel();
  task_.reset();
  setRequest(nullptr);
}

}  // namespace mv
