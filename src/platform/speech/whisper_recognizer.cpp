#include "platform/speech/whisper_recognizer.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/speech/audio_queue.h"
#include "platform/speech/model_locale.h"
#include "platform/speech/pocketsphinx_recognizer.h"
#include "platform/speech/speech_segments.h"
#include "platform/speech/whisper/whisper.h"
#include "platform/linux/stderr_lines.h"

namespace mv::linux_platform {

namespace fs = std::filesystem;
using namespace speech_internal;

namespace {

// A pass over the open segment runs once this much more audio has come since the last one.
constexpr size_t kPartialStep = kSegmentFrame * 15;  // 0.3 s
// A segment with fewer voiced frames than this holds no word: it is not decoded at all.
constexpr int kMinimumVoicedFrames = 8;
// The reference rule for a segment without speech: the model says so, and is unsure of its
// words.
constexpr double kNoSpeechProbability = 0.6;
constexpr double kNoSpeechLogProb = -1.0;

// The languages a model folder's generation_config.json names, without loading the model.
std::vector<std::string> languagesOf(const fs::path& folder) {
  std::ifstream in(folder / "generation_config.json");
  nlohmann::json config = nlohmann::json::parse(in, nullptr, false);
  std::vector<std::pair<int, std::string>> found;
  if (config.is_object() && config.contains("lang_to_id") && config["lang_to_id"].is_object()) {
    for (const auto& [token, id] : config["lang_to_id"].items()) {
      // "<|de|>" -> "de"
      if (token.size() > 4 && token.starts_with("<|") && token.ends_with("|>") && id.is_number_integer())
        found.emplace_back(id.get<int>(), token.substr(2, token.size() - 4));
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> codes;
  for (auto& [id, code] : found) codes.push_back(std::move(code));
  if (codes.empty()) codes.push_back("en");
  return codes;
}

// What the end of a recording and a cancel tell the decoder's thread while it is in the middle
// of a pass.
struct Signals {
  std::atomic<bool> ended{false};    // no more audio: a partial pass is no longer wanted
  std::atomic<bool> aborted{false};  // nothing is wanted
};

class Request final : public RecognitionRequest {
 public:
  Request() : audio_(std::make_shared<AudioQueue>()), signals_(std::make_shared<Signals>()) {}
  ~Request() override { endAudio(); }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  void setShouldReportPartialResults(bool on) override { partials_ = on; }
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

// One recognition. After cancel() returns the handler is never called again.
class Session {
 public:
  Session(const Request& request, RecognitionHandler handler, std::string language)
      : partials(request.partials()),
        formatted(request.formatted()),
        language(std::move(language)),
        audio_(request.audio()),
        signals_(request.signals()),
        handler_(std::move(handler)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  AudioQueue& audio() { return *audio_; }
  Signals& signals() { return *signals_; }

  void deliver(std::optional<RecognitionResult> result, std::optional<RecognitionError> error) {
    std::lock_guard lock(delivery_);
    if (cancelled_) return;
    if (handler_) handler_(std::move(result), std::move(error));
  }

  void finish() {
    signals_->ended = true;
    audio_->end();
  }

  void cancel() {
    signals_->ended = true;
    signals_->aborted = true;
    audio_->abort();
    std::lock_guard lock(delivery_);
    cancelled_ = true;
  }

  const bool partials, formatted;
  const std::string language;

 private:
  std::shared_ptr<AudioQueue> audio_;
  std::shared_ptr<Signals> signals_;
  RecognitionHandler handler_;
  std::recursive_mutex delivery_;
  bool cancelled_ = false;
};

class Task final : public RecognitionTask {
 public:
  explicit Task(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  void finish() override {
    if (session_) session_->finish();
  }
  void cancel() override {
    if (session_) session_->cancel();
  }

 private:
  std::shared_ptr<Session> session_;
};

// The model and the thread that owns it: it loads the model at the first recognition (or at
// once), serves recognitions one at a time, and frees the model after the idle limit. The
// model is touched by no other thread.
class Worker {
 public:
  explicit Worker(WhisperServiceOptions options) : options_(std::move(options)) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  bool available() {
    std::lock_guard lock(m_);
    return !failed_;
  }
  bool loading() {
    std::lock_guard lock(m_);
    return !model_ && !failed_;
  }
  void whenLoaded(std::function<void()> loaded) {
    {
      std::lock_guard lock(m_);
      if (!model_ && !failed_) {
        onLoaded_.push_back(std::move(loaded));
        return;
      }
    }
    loaded();
  }

  void submit(std::shared_ptr<Session> session) {
    {
      std::lock_guard lock(m_);
      // The newest recognition is served promptly: those before it get no more audio.
      if (current_) current_->finish();
      for (auto& waiting : queue_) waiting->finish();
      queue_.push_back(std::move(session));
    }
    cv_.notify_all();
  }

  void quit() {
    std::vector<std::shared_ptr<Session>> sessions;
    {
      std::lock_guard lock(m_);
      quit_ = true;
      if (current_) sessions.push_back(current_);
      sessions.insert(sessions.end(), queue_.begin(), queue_.end());
    }
    cv_.notify_all();
    for (const auto& session : sessions) session->cancel();
  }

  void run() {
    if (options_.loadAtOnce && !load()) return;
    for (;;) {
      std::shared_ptr<Session> session;
      {
        std::unique_lock lock(m_);
        auto ready = [&] { return quit_ || !queue_.empty(); };
        if (model_ && options_.freeAfter.count() > 0) {
          if (!cv_.wait_for(lock, options_.freeAfter, ready)) {
            lock.unlock();
            unload();
            continue;
          }
        } else {
          cv_.wait(lock, ready);
        }
        if (quit_) break;
        session = std::move(queue_.front());
        queue_.pop_front();
        current_ = session;
      }
      if (!model_ && !failed_) {
        if (!load()) break;
      }
      if (model_) {
        decode(*session);
      } else {
        session->deliver(std::nullopt, RecognitionError{"The speech model " + options_.name + " cannot be used: " + error_});
      }
      std::lock_guard lock(m_);
      current_.reset();
    }
    model_.reset();
  }

 private:
  // False when a quit came during the load.
  bool load() {
    std::string error;
    whisper::EngineOptions engine;
    engine.threads = options_.threads;
    std::unique_ptr<whisper::Model> model = whisper::Model::load(options_.folder, engine, error);
    std::vector<std::function<void()>> waiting;
    {
      std::lock_guard lock(m_);
      if (quit_) return false;
      model_ = std::move(model);
      failed_ = !model_;
      if (failed_) {
        error_ = error;
        say("the speech model " + options_.name + " in " + options_.folder.string() + " cannot be loaded (" + error +
            "), so dictation with it is off; choose it again in the Speech model menu to fetch it anew");
      }
      waiting.swap(onLoaded_);
    }
    for (auto& loaded : waiting) loaded();
    return true;
  }

  void unload() {
    std::lock_guard lock(m_);
    model_.reset();
    ::malloc_trim(0);
  }

  // The text of one segment, or empty when it holds no speech. `partial` passes give way as
  // soon as the recording ends.
  std::optional<std::string> transcribe(Session& session, const SpeechSegment& segment, bool partial) {
    if (segment.voicedFrames < kMinimumVoicedFrames) return std::string();
    whisper::TranscribeOptions options;
    options.language = session.language;
    options.cancel = partial ? &session.signals().ended : &session.signals().aborted;
    // Speech has a few tokens a second; more is a model repeating itself.
    options.maxTokens = 16 + static_cast<int>(8 * static_cast<double>(segment.samples.size()) / kModelRate);
    // The clip's own frames first, greedily: quick, and right for most speech. A model that
    // loops or is unsure there hears the whole window it was trained on, with the fallback
    // over temperatures; a partial pass then shows nothing new rather than the loop.
    const std::vector<float> temperatures = options.temperatures;
    options.temperatures = {0.0f};
    whisper::Transcript result = model_->transcribe(segment.samples, options);
    if (result.cancelled) return std::nullopt;
    const bool failed = static_cast<int>(result.tokens.size()) >= options.maxTokens ||
                        result.compressionRatio > options.compressionThreshold ||
                        result.averageLogProbability < options.logProbThreshold;
    if (failed && partial) return std::nullopt;
    if (failed) {
      options.fullWindow = true;
      options.temperatures = temperatures;
      result = model_->transcribe(segment.samples, options);
      if (result.cancelled) return std::nullopt;
    }
    if (result.noSpeechProbability > kNoSpeechProbability && result.averageLogProbability < kNoSpeechLogProb)
      return std::string();
    if (isNonSpeech(result.text)) return std::string();
    return result.text;
  }

  std::string textOf(const Session& session, const std::vector<std::string>& texts) const {
    std::string joined = joinSegments(texts);
    return session.formatted ? writeSpokenBreaks(joined) : joined;
  }

  // Decodes the recording: each segment closed at a pause while the user speaks, the open
  // one again whenever enough new audio has come and nothing else waits, and what is left at
  // the end. The release waits only for the last segment.
  void decode(Session& session) {
    Segmenter segmenter;
    std::vector<std::string> texts;
    std::vector<int16_t> work;
    std::string reported;
    size_t partialAt = 0;  // the open segment's length at its last pass
    for (bool ended = false; !ended;) {
      AudioQueue::Batch batch = session.audio().take(work);
      if (batch.aborted) return;
      ended = batch.ended;
      for (SpeechSegment& closed : segmenter.append(work)) {
        std::optional<std::string> text = transcribe(session, closed, false);
        if (!text) return;
        texts.push_back(std::move(*text));
        partialAt = 0;
      }
      if (ended || !session.partials) continue;
      const SpeechSegment& open = segmenter.open();
      if (!segmenter.openHasSpeech() || open.samples.size() < partialAt + kPartialStep) {
        if (texts.empty()) continue;
      } else {
        partialAt = open.samples.size();
        std::optional<std::string> text = transcribe(session, open, true);
        if (!text) continue;  // the recording ended meanwhile, or the pass was no good
        std::vector<std::string> all = texts;
        all.push_back(std::move(*text));
        std::string partial = textOf(session, all);
        if (partial != reported) {
          reported = partial;
          session.deliver(RecognitionResult{partial, false}, std::nullopt);
        }
        continue;
      }
      std::string partial = textOf(session, texts);
      if (partial != reported) {
        reported = partial;
        session.deliver(RecognitionResult{partial, false}, std::nullopt);
      }
    }
    std::optional<std::string> last = transcribe(session, segmenter.finish(), false);
    if (!last) return;
    texts.push_back(std::move(*last));
    session.deliver(RecognitionResult{textOf(session, texts), true}, std::nullopt);
  }

  const WhisperServiceOptions options_;
  std::mutex m_;
  std::condition_variable cv_;
  bool failed_ = false;
  std::string error_;
  bool quit_ = false;
  std::vector<std::function<void()>> onLoaded_;
  std::deque<std::shared_ptr<Session>> queue_;
  std::shared_ptr<Session> current_;
  std::unique_ptr<whisper::Model> model_;  // written under m_, used by the worker's thread alone
};

// Starts the worker's thread and stops it. The destructor does not wait for a pass or a load
// under way: the thread holds the worker and ends on its own after it.
class Engine {
 public:
  explicit Engine(WhisperServiceOptions options)
      : worker_(std::make_shared<Worker>(std::move(options))), thread_([w = worker_] { w->run(); }) {}
  ~Engine() {
    worker_->quit();
    thread_.detach();
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Worker& worker() { return *worker_; }

 private:
  std::shared_ptr<Worker> worker_;
  std::thread thread_;
};

class Recognizer final : public SpeechRecognizer {
 public:
  Recognizer(std::shared_ptr<Engine> engine, std::string language)
      : engine_(std::move(engine)), language_(std::move(language)) {}

  bool isAvailable() override { return engine_->worker().available(); }
  bool supportsOnDeviceRecognition() override { return true; }
  bool isLoading() override { return engine_->worker().loading(); }
  void whenLoaded(std::function<void()> loaded) override { engine_->worker().whenLoaded(std::move(loaded)); }

  std::shared_ptr<RecognitionTask> recognitionTask(std::shared_ptr<RecognitionRequest> request,
                                                   RecognitionHandler handler) override {
    auto ours = std::dynamic_pointer_cast<Request>(request);
    if (!ours) {
      if (handler) handler(std::nullopt, RecognitionError{"The request was not made by this speech service"});
      return std::make_shared<Task>(nullptr);
    }
    auto session = std::make_shared<Session>(*ours, std::move(handler), language_);
    engine_->worker().submit(session);
    return std::make_shared<Task>(std::move(session));
  }

 private:
  std::shared_ptr<Engine> engine_;
  std::string language_;
};

class Service final : public SpeechService {
 public:
  explicit Service(WhisperServiceOptions options)
      : languages_(languagesOf(options.folder)),
        currentLocale_(options.currentLocale),
        engine_(std::make_shared<Engine>(std::move(options))) {}

  std::shared_ptr<SpeechRecognizer> recognizer(std::string_view localeIdentifier) override {
    const std::string language = languageOf(localeKey(localeIdentifier));
    if (std::find(languages_.begin(), languages_.end(), language) == languages_.end()) return nullptr;
    return std::make_shared<Recognizer>(engine_, language);
  }

  std::shared_ptr<SpeechRecognizer> defaultRecognizer() override {
    std::string language = languageOf(localeKey(userLocale()));
    if (std::find(languages_.begin(), languages_.end(), language) == languages_.end()) language = "en";
    return std::make_shared<Recognizer>(engine_, language);
  }

  std::vector<std::string> supportedLocales() override {
    std::vector<std::string> ids = languages_;
    const std::string mine = canonicalLocaleIdentifier(userLocale());
    const std::string language = languageOf(localeKey(mine));
    if (mine != language) std::replace(ids.begin(), ids.end(), language, mine);
    return ids;
  }
  std::shared_ptr<RecognitionRequest> makeRequest() override { return std::make_shared<Request>(); }
  bool alwaysOnDevice() const override { return true; }

 private:
  std::string userLocale() const { return currentLocale_ ? currentLocale_() : localeFromEnvironment(); }

  const std::vector<std::string> languages_;
  const std::function<std::string()> currentLocale_;
  std::shared_ptr<Engine> engine_;
};

}  // namespace

std::unique_ptr<SpeechService> makeWhisperSpeechService(WhisperServiceOptions options) {
  return std::make_unique<Service>(std::move(options));
}

}  // namespace mv::linux_platform
