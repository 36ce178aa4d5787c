#pragma once

// What the speech services share of a recognition: the request that queues its audio, the
// handler that is called until a cancel, and the task over them.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/speech.h"
#include "platform/speech/audio_queue.h"

namespace mv::linux_platform::speech_internal {

// What the end of a recording and a cancel tell a decoder in the middle of a pass.
struct Signals {
  std::atomic<bool> ended{false};    // no more audio: a pass for partial results is not wanted
  std::atomic<bool> aborted{false};  // nothing is wanted
};

// A request's audio goes to a queue, converted to the models' rate, until endAudio(); a
// request nobody holds gets no more audio, so its recognition may finish.
class AudioRequest final : public RecognitionRequest {
 public:
  AudioRequest() : audio_(std::make_shared<AudioQueue>()), signals_(std::make_shared<Signals>()) {}
  ~AudioRequest() override { endAudio(); }
  AudioRequest(const AudioRequest&) = delete;
  AudioRequest& operator=(const AudioRequest&) = delete;

  void setShouldReportPartialResults(bool on) override { partials_ = on; }
  // Every recognition here runs on the device, asked or not.
  void setRequiresOnDeviceRecognition(bool) override {}
  void setAddsPunctuation(bool on) override { formatted_ = on; }
  void append(const AudioBuffer& buffer) override { audio_->append(buffer); }
  void endAudio() override {
    signals_->ended = true;
    audio_->end();
  }

  bool partials() const { return partials_; }
  bool formatted() const { return formatted_; }
  const std::shared_ptr<AudioQueue>& audio() const { return audio_; }
  const std::shared_ptr<Signals>& signals() const { return signals_; }

 private:
  std::shared_ptr<AudioQueue> audio_;
  std::shared_ptr<Signals> signals_;
  std::atomic<bool> partials_{true};
  std::atomic<bool> formatted_{false};
};

// A recognition's handler. After stop() returns it is never called again; a call already under
// way finishes first. Recursive: a handler may cancel its own task.
class Delivery {
 public:
  explicit Delivery(RecognitionHandler handler) : handler_(std::move(handler)) {}
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  void deliver(std::optional<RecognitionResult> result, std::optional<RecognitionError> error) {
    std::lock_guard lock(m_);
    if (stopped_) return;
    if (handler_) handler_(std::move(result), std::move(error));
  }

  void stop() {
    std::lock_guard lock(m_);
    stopped_ = true;
  }

 private:
  RecognitionHandler handler_;
  std::recursive_mutex m_;
  bool stopped_ = false;
};

// The task the core holds over a session: finish() ends its audio (the final result follows),
// cancel() ends everything. Null sessions (a request from elsewhere) do nothing.
template <class Session>
class SessionTask final : public RecognitionTask {
 public:
  explicit SessionTask(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  void finish() override {
    if (session_) session_->finish();
  }
  void cancel() override {
    if (session_) session_->cancel();
  }

 private:
  std::shared_ptr<Session> session_;
};

}  // namespace mv::linux_platform::speech_internal
