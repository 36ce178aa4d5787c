/*
 * Stands in for speech recognition and the microphone: calls from the program become trace lines,
 * and scripted results, audio and losses travel back through the callbacks it registered. Starting
 * a recognition stores its handler and request in the SimSpeech, and making an engine stores a
 * plain pointer to it in the SimAudio, so each delivery goes to the latest one. A delivery runs
 * its callback on a fresh thread and joins it before returning, which keeps the order of the trace
 * repeatable while the program still sees a foreign thread. Recognizers and engines hold
 * references to their service, which must outlive them.
 */
#include "platform/sim/sim_speech.h"

#include <algorithm>
#include <thread>

#include "platform/sim/trace.h"

namespace mv::sim {

namespace {
// Makes both spellings of a locale compare equal: "en-US" and "en_US" each become "en_US". Case is
// left alone, so "en-us" does not match.
std::string normalized(std::string_view id) {
  std::string s(id);
  std::replace(s.begin(), s.end(), '-', '_');
  return s;
}
}  // namespace

class SimSpeech::Request final : public RecognitionRequest {
 public:
  explicit Request(Trace& trace) : trace_(trace) {}
  void setShouldReportPartialResults(bool on) override { partialResults = on; }
  void setRequiresOnDeviceRecognition(bool on) override { requiresOnDevice = on; }
  void setAddsPunctuation(bool on) override { punctuation = on; }
  // Only the count is kept, not the audio. Relaxed order is enough because no other data is
  // published through the counter.
  void append(const AudioBuffer&) override { appended.fetch_add(1, std::memory_order_relaxed); }
  void endAudio() override { trace_.line("recognizer end-audio"); }

  bool partialResults = false, requiresOnDevice = false, punctuation = false;
  std::atomic<int> appended{0};

 private:
  Trace& trace_;
};

class SimSpeech::Task final : public RecognitionTask {
 public:
  explicit Task(Trace& trace) : trace_(trace) {}
  // Neither this nor cancel clears the stored handler, so a scenario can still deliver a result or
  // an error afterwards.
  void finish() override { trace_.line("recognizer finish"); }
  void cancel() override { trace_.line("recognizer cancel"); }

 private:
  Trace& trace_;
};

class SimSpeech::Recognizer final : public SpeechRecognizer {
 public:
  Recognizer(SimSpeech& owner, std::string label) : owner_(owner), label_(std::move(label)) {}
  // In kUnavailable mode recognizers are still handed out but answer false here; in kNone mode
  // none is made at all.
  bool isAvailable() override { return owner_.mode == Mode::kOk; }
  bool supportsOnDeviceRecognition() override { return owner_.onDevice; }
  std::shared_ptr<RecognitionTask> recognitionTask(std::shared_ptr<RecognitionRequest> request,
                                                   RecognitionHandler handler) override {
    // A request of another class casts to null: it is traced as on-device=false, and
    // buffersAppended then reads 0.
    auto simRequest = std::dynamic_pointer_cast<Request>(request);
    bool onDevice = simRequest && simRequest->requiresOnDevice;
    owner_.trace_.line("recognizer start " + (label_ == "default" ? label_ : Trace::quote(label_)) +
                       " on-device=" + Trace::boolean(onDevice));
    owner_.newestHandler_ = std::move(handler);
    owner_.newestRequest_ = simRequest;
    return std::make_shared<Task>(owner_.trace_);
  }

 private:
  SimSpeech& owner_;
  std::string label_;
};

std::shared_ptr<SpeechRecognizer> SimSpeech::make(std::string label) {
  return std::make_shared<Recognizer>(*this, std::move(label));
}

std::shared_ptr<SpeechRecognizer> SimSpeech::recognizer(std::string_view id) {
  if (mode == Mode::kNone) return nullptr;
  std::string wanted = normalized(id);
  bool supported = std::any_of(locales.begin(), locales.end(), [&](const std::string& l) { return normalized(l) == wanted; });
  // The label keeps the spelling that was asked for, so the trace shows the caller's identifier
  // and not the listed one.
  return supported ? make(std::string(id)) : nullptr;
}

std::shared_ptr<SpeechRecognizer> SimSpeech::defaultRecognizer() {
  return mode == Mode::kNone ? nullptr : make("default");
}

std::shared_ptr<RecognitionRequest> SimSpeech::makeRequest() { return std::make_shared<Request>(trace_); }

bool SimSpeech::deliver(std::optional<RecognitionResult> result, std::optional<RecognitionError> error) {
  if (!newestHandler_) return false;
  // The handler may start another recognition, which overwrites newestHandler_; the copy keeps the
  // running function alive.
  RecognitionHandler handler = newestHandler_;
  std::thread recognizerThread([&] { handler(std::move(result), std::move(error)); });
  recognizerThread.join();
  return true;
}

int SimSpeech::buffersAppended() const { return newestRequest_ ? newestRequest_->appended.load() : 0; }

class SimAudio::Engine final : public AudioEngine, public AudioInputNode {
 public:
  Engine(SimAudio& owner) : owner_(owner) {}
  ~Engine() override {
    // An older engine may be destroyed after a newer one was made, and must then leave the pointer
    // to the newer one in place.
    if (owner_.newest_ == this) owner_.newest_ = nullptr;
  }
  AudioInputNode& inputNode() override { return *this; }
  void prepare() override {}
  std::optional<std::string> start() override {
    // A scripted failure returns before any state changes, so the engine stays as it was and
    // nothing is traced.
    if (owner_.startFailure) return owner_.startFailure;
    running = true;
    lost = false;
    owner_.trace_.line("engine start");
    return std::nullopt;
  }
  void stop() override {
    if (!running) return;
    running = false;
    owner_.trace_.line("engine stop");
  }
  bool isRunning() override { return running; }

  AudioFormat outputFormat(int) override { return AudioFormat{16000, 1}; }
  void installTap(int bus, uint32_t, AudioFormat, AudioTapBlock block) override {
    // Just bus 0 is simulated; a second install replaces the first block, and the requested buffer
    // size and format are ignored.
    if (bus == 0) tap = std::move(block);
  }
  void removeTap(int bus) override {
    if (bus == 0) tap = nullptr;
  }
  void setLostHandler(AudioLostHandler handler) override { lostHandler = std::move(handler); }

  bool running = false;
  bool lost = false;  // since the last start
  AudioTapBlock tap;
  AudioLostHandler lostHandler;

 private:
  SimAudio& owner_;
};

std::unique_ptr<AudioEngine> SimAudio::makeEngine() {
  auto engine = std::make_unique<Engine>(*this);
  newest_ = engine.get();
  return engine;
}

AudioTapBlock SimAudio::runningTap() const {
  if (!newest_ || !newest_->running) return nullptr;
  return newest_->tap;
}

void SimAudio::deliver(uint32_t frames, float amplitude, bool withFloatData) {
  if (!newest_ || !newest_->running || !newest_->tap) return;
  std::vector<float> samples(frames);
  // Alternates the sign on each frame: amplitude 0.5 over 4 frames gives 0.5, -0.5, 0.5, -0.5, so
  // both peak and RMS equal the amplitude.
  for (uint32_t i = 0; i < frames; ++i) samples[i] = (i % 2 == 0) ? amplitude : -amplitude;
  const float* channels[1] = {samples.data()};
  AudioBuffer buffer;
  buffer.floatChannelData = withFloatData ? channels : nullptr;
  buffer.channelCount = 1;
  buffer.frameLength = frames;
  buffer.format = AudioFormat{16000, 1};
  // Copied so that the block may remove or replace the tap while it runs. The samples live on this
  // stack frame, so a block that needs them after it returns must copy them.
  AudioTapBlock block = newest_->tap;
  std::thread audioThread([&] { block(buffer); });
  audioThread.join();
}

void SimAudio::lose() {
  if (!newest_ || !newest_->running || newest_->lost) return;
  // Set before the handler is looked up, so a loss with no handler installed also counts as the
  // one for this start. The engine still reports running until stop is called.
  newest_->lost = true;
  AudioLostHandler handler = newest_->lostHandler;
  if (!handler) return;
  std::thread audioThread([&] { handler("the microphone went away"); });
  audioThread.join();
}

}  // namespace mv::sim
