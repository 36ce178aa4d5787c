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
#include "platform/speech/recognition_parts.h"
#include "platform/speech/speech_segments.h"
#include "platform/speech/whisper/whisper.h"
#include "platform/linux/stderr_lines.h"

namespace mv::linux_platform {

namespace fs = std::filesystem;
using namespace speech_internal;

namespace {

// A pass over the open segment runs once this much more audio has come since the last one,
// or once the speech in it has paused this long, so that the words said last show as soon as
// the user stops and the release finds them decoded.
constexpr size_t kPartialStep = kSegmentFrame * 15;  // 0.3 s
constexpr size_t kPausedStep = kSegmentFrame * 15;   // 0.3 s
// A segment with fewer voiced frames than this holds no word: it is not decoded at all.
constexpr int kMinimumVoicedFrames = 8;
// Faster than anyone speaks: words for each second of the frames that stand out as speech.
constexpr double kWordsPerVoicedSecond = 5;
// A segment without speech: the model's no-speech probability above this, and its words'
// average log-probability below that.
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

using Request = AudioRequest;

// One recognition. After cancel() returns the handler is never called again.
class Session {
 public:
  Session(const Request& request, RecognitionHandler handler, std::string language)
      : partials(request.partials()),
        formatted(request.formatted()),
        language(std::move(language)),
        audio_(request.audio()),
        signals_(request.signals()),
        delivery_(std::move(handler)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  AudioQueue& audio() { return *audio_; }
  Signals& signals() { return *signals_; }

  void deliver(std::optional<RecognitionResult> result, std::optional<RecognitionError> error) {
    delivery_.deliver(std::move(result), std::move(error));
  }

  void finish() {
    signals_->ended = true;
    audio_->end();
  }

  void cancel() {
    signals_->ended = true;
    signals_->aborted = true;
    audio_->abort();
    delivery_.stop();
  }

  const bool partials, formatted;
  const std::string language;

 private:
  std::shared_ptr<AudioQueue> audio_;
  std::shared_ptr<Signals> signals_;
  Delivery delivery_;
};

using Task = SessionTask<Session>;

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
  std::optional<std::string> transcribe(Session& session, const SpeechSegment& segment, WhisperPass::Kind kind) {
    if (segment.voicedFrames < kMinimumVoicedFrames) return std::string();
    const bool partial = kind == WhisperPass::Kind::kPartial;
    WhisperPass pass;
    pass.kind = kind;
    pass.start = segment.start;
    pass.end = segment.start + static_cast<double>(segment.samples.size()) / kModelRate;
    const auto began = std::chrono::steady_clock::now();
    if (options_.onPass) options_.onPass(pass);
    // Told once the pass is over, however it ends.
    struct Told {
      const WhisperServiceOptions& options;
      WhisperPass& pass;
      std::chrono::steady_clock::time_point began;
      ~Told() {
        if (!options.onPass) return;
        pass.done = true;
        pass.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        options.onPass(pass);
      }
    } told{options_, pass, began};
    whisper::TranscribeOptions options;
    options.language = session.language;
    options.cancel = partial ? &session.signals().ended : &session.signals().aborted;
    // Speech has a few tokens a second; more is a model repeating itself.
    options.maxTokens = 16 + static_cast<int>(8 * static_cast<double>(segment.samples.size()) / kModelRate);
    // The clip's own frames first, greedily: quick, and right for most speech. A model that
    // loops or is unsure there hears the whole window it was trained on; a partial pass then
    // shows nothing new rather than the loop.
    const std::vector<float> temperatures = options.temperatures;
    options.temperatures = {0.0f};
    options.widen = false;  // the whole window is this service's call, below
    whisper::Transcript result = model_->transcribe(segment.samples, options);
    pass.decoderPasses = result.passes;
    pass.cancelled = result.cancelled;
    if (result.cancelled) return std::nullopt;
    // No speech, as the greedy pass tells it, needs no second opinion: noise and a cough are
    // what fails the checks below, and the fallback's sampled passes would only find words in
    // them, at the cost of the whole window and six passes.
    if (silent(result)) return std::string();
    // A clip whose sentence ends in it often makes the model say that sentence again and again,
    // until the token limit or its end: more words than its voiced frames can hold, each time
    // the same. That is the loop, not what was said. A segment closed while the user speaks has
    // the time for the whole window, which mends the loop and often the words too; for the HUD
    // and after the release, where the whole window would cost an encoder over 30 s of audio
    // (seconds for the larger models on two cores), the first time is the text.
    bool repeated = false;
    bool looped = false;
    if (std::optional<Repeated> again = repeatedText(result.text)) {
      const double voiced = segment.voicedFrames * static_cast<double>(kSegmentFrame) / kModelRate;
      if (again->words > kWordsPerVoicedSecond * voiced) {
        repeated = true;
        if (kind != WhisperPass::Kind::kClosed) {
          result.text = std::move(again->once);
          looped = true;
        }
      }
    }
    const bool failed = (!looped && (repeated || static_cast<int>(result.tokens.size()) >= options.maxTokens ||
                                     result.compressionRatio > options.compressionThreshold)) ||
                        result.averageLogProbability < options.logProbThreshold;
    if (failed && partial) return std::nullopt;
    if (failed) {
      options.fullWindow = true;
      // While the user speaks the whole window may try every temperature; after the release
      // the user waits for it, so the last segment gets the greedy pass alone, which is what
      // mends a loop of the clip's frames, and a bounded wait.
      if (kind == WhisperPass::Kind::kClosed) options.temperatures = temperatures;
      result = model_->transcribe(segment.samples, options);
      pass.wholeWindow = true;
      pass.decoderPasses += result.passes;
      pass.cancelled = result.cancelled;
      if (result.cancelled) return std::nullopt;
      if (silent(result)) return std::string();
    }
    if (isNonSpeech(result.text)) return std::string();
    return result.text;
  }

  // The rule for a segment without speech: the model says so, and is unsure of its words.
  static bool silent(const whisper::Transcript& result) {
    return result.noSpeechProbability > kNoSpeechProbability && result.averageLogProbability < kNoSpeechLogProb;
  }

  std::string textOf(const Session& session, const std::vector<std::string>& texts) const {
    std::string joined = joinSegments(texts);
    return session.formatted ? writeSpokenBreaks(joined) : joined;
  }

  // Decodes the recording: each segment closed at a pause while the user speaks, the open
  // one again whenever enough new audio has come or its speech pauses, and what is left at the
  // end. The release waits only for the last segment, and not even for that when the last
  // pass over it heard all its speech: its text is the final one.
  void decode(Session& session) {
    Segmenter segmenter;
    std::vector<std::string> texts;
    std::vector<int16_t> work;
    std::string reported;
    size_t partialAt = 0;  // the open segment's length at its last pass
    // The open segment's text from its last pass that ran to its end, and what it heard.
    struct Shown {
      std::string text;
      double start = 0;  // the open segment's, which moves when silence before speech is dropped
      size_t samples = 0;
    };
    std::optional<Shown> shown;
    auto report = [&](std::vector<std::string> all) {
      std::string partial = textOf(session, all);
      if (partial == reported) return;
      reported = partial;
      session.deliver(RecognitionResult{std::move(partial), false}, std::nullopt);
    };
    for (bool ended = false; !ended;) {
      AudioQueue::Batch batch = session.audio().take(work);
      if (batch.aborted) return;
      ended = batch.ended;
      bool closedAny = false;
      for (SpeechSegment& closed : segmenter.append(work)) {
        std::optional<std::string> text = transcribe(session, closed, WhisperPass::Kind::kClosed);
        if (!text) return;
        texts.push_back(std::move(*text));
        partialAt = 0;
        shown.reset();
        closedAny = true;
      }
      if (ended || !session.partials) continue;
      const SpeechSegment& open = segmenter.open();
      const size_t speechEnd = segmenter.openSpeechEnd();
      const bool due = open.samples.size() >= partialAt + kPartialStep ||
                       (partialAt < speechEnd && open.samples.size() >= speechEnd + kPausedStep);
      if (segmenter.openHasSpeech() && due) {
        partialAt = open.samples.size();
        // Nothing when the recording ended meanwhile, or the pass was no good.
        if (std::optional<std::string> text = transcribe(session, open, WhisperPass::Kind::kPartial)) {
          shown = Shown{*text, open.start, partialAt};
          std::vector<std::string> all = texts;
          all.push_back(std::move(*text));
          report(std::move(all));
          continue;
        }
      }
      if (closedAny) report(texts);
    }
    const size_t speechEnd = segmenter.openSpeechEnd();
    const bool heard = shown && shown->start == segmenter.open().start && speechEnd > 0 &&
                       shown->samples >= speechEnd + kPausedStep;
    SpeechSegment rest = segmenter.finish();
    std::optional<std::string> last;
    if (heard) {
      last = std::move(shown->text);
    } else {
      last = transcribe(session, rest, WhisperPass::Kind::kLast);
    }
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

// Starts the worker's thread and stops it. The destructor cancels the recognitions and waits
// for the thread: a pass under way gives way within an encoder layer or a decoder step, a load
// is a mapping of the file. Once it returns no handler, hook or model code runs for this
// service, so that nothing outlives what the caller frees next (a detached thread could still
// be in the BLAS when the process exits). Only a handler that drops the service's last
// reference on the worker's own thread leaves it to end by itself.
class Engine {
 public:
  explicit Engine(WhisperServiceOptions options)
      : worker_(std::make_shared<Worker>(std::move(options))), thread_([w = worker_] { w->run(); }) {}
  ~Engine() {
    worker_->quit();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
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
