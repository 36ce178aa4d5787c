#include "platform/speech/pocketsphinx_recognizer.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <tuple>
#include <utility>

#include <pocketsphinx.h>
#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>

#include "platform/speech/audio_queue.h"
#include "platform/speech/marks_model.h"
#include "platform/speech/model_locale.h"
#include "platform/speech/model_probe.h"
#include "platform/speech/model_scan.h"
#include "platform/speech/pocketsphinx_decoder.h"
#include "platform/speech/recognition_parts.h"
#include "platform/speech/spoken_format.h"
#include "platform/linux/stderr_lines.h"

namespace mv::linux_platform {

namespace fs = std::filesystem;
using namespace speech_internal;

namespace {

// The decoder is fed at most this much at once, so a cancel is noticed between slices.
constexpr size_t kDecodeSlice = 4096;
// A new decoder's first utterance is kept for a second pass up to this long (30 s, 960 kB).
constexpr size_t kMaxPrimingSamples = 16000 * 30;
// ... when it has at least this much speech (1.5 s).
constexpr size_t kMinPrimingSpeech = 24000;

// ---------------------------------------------------------------------------------------------
// Language models

// What an n-gram model says of a word, as formatSpoken() asks it. A word the model does not
// know scores far below any it knows, and so do the mark words added to it: the model has no
// evidence of them as words of a sentence. History words it does not know are left out.
WordOdds oddsOf(ngram_model_t* model, logmath_t* logmath) {
  if (!model || !logmath) return {};
  return [model, logmath](std::span<const std::string> history, const std::string& word) {
    const int32 unknown = ngram_unknown_wid(model);
    const int32 wid = ngram_wid(model, word.c_str());
    auto added = [&](const auto& markWord) { return word == markWord.first; };
    if (wid == unknown || std::any_of(std::begin(kMarkWords), std::end(kMarkWords), added)) return kUnknownWordOdds;
    int32 before[2];
    int32 n = 0;
    for (auto it = history.rbegin(); it != history.rend() && n < 2; ++it) {
      int32 h = ngram_wid(model, it->c_str());
      if (h == unknown) break;
      before[n++] = h;
    }
    int32 used = 0;
    return logmath_log_to_log10(logmath, ngram_ng_prob(model, wid, before, n, &used));
  };
}

// ---------------------------------------------------------------------------------------------
// Audio from the request to the decoder

using Request = AudioRequest;

// What formatRecognizedText() promises, for a hypothesis of space-separated words; English
// with the pauses of `words` when they are known.
// A partial's words may go on.
std::string formatHypothesis(std::string text, bool english, const std::vector<SpokenWord>& words = {},
                             const WordOdds& odds = {}, bool isFinal = true) {
  if (english) {
    if (words.empty() && !odds) return formatSpoken(text);
    return formatSpoken(words.empty() ? spokenWords(text, {}, 0) : words, odds, !isFinal);
  }
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

// ---------------------------------------------------------------------------------------------
// Recognitions

// One recognition: its audio, its handler and whether it was cancelled. After cancel() returns
// the handler is never called again; a call already under way finishes first.
class Session {
 public:
  Session(std::shared_ptr<AudioQueue> audio, RecognitionHandler handler, bool partials, bool formatted, bool english)
      : partials(partials), formatted(formatted), english(english), audio_(std::move(audio)), delivery_(std::move(handler)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  AudioQueue& audio() { return *audio_; }

  // `odds` is the decoder's language model, for English.
  void deliverText(const std::string& hypothesis, const std::vector<SpokenWord>& words, const WordOdds& odds,
                   bool isFinal) {
    deliver(RecognitionResult{formatted ? formatHypothesis(hypothesis, english, words, odds, isFinal) : hypothesis, isFinal},
            std::nullopt);
  }

  void deliver(std::optional<RecognitionResult> result, std::optional<RecognitionError> error) {
    delivery_.deliver(std::move(result), std::move(error));
  }

  // The buffered audio is decoded and the final result follows.
  void finish() { audio_->end(); }

  void cancel() {
    audio_->abort();
    delivery_.stop();
  }

  const bool partials, formatted, english;

 private:
  std::shared_ptr<AudioQueue> audio_;
  Delivery delivery_;
};

using Task = SessionTask<Session>;

// A loaded model: one decoder and the worker that owns it. The worker loads the model, then
// serves recognitions one at a time in the order they came; the decoder is touched by no other
// thread, which is what keeps it safe (it is not thread-safe). The worker's thread holds its own
// reference, so the worker outlives the last Model handle when that goes on the thread itself,
// and while the thread still loads or frees the decoder after the model has gone.
// When a worker makes its decoder and when it frees it.
struct DecoderLife {
  bool onFirstUse = true;
  std::chrono::seconds idleLimit{0};  // zero: kept to the end
};

class Worker {
 public:
  Worker(ModelFolder folder, fs::path probe, DecoderLife life, DecoderSettings settings)
      : folder_(std::move(folder)), probe_(std::move(probe)), life_(life), settings_(std::move(settings)) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  const ModelFolder& folder() const { return folder_; }

  // Never waits: it is asked on the main thread, in the hold action. A model still loading
  // counts as available; its audio queues until the load ends, and a load that fails ends the
  // recognition with an error.
  bool available() {
    std::lock_guard lock(m_);
    return !loaded_ || usable_;
  }

  bool loading() {
    std::lock_guard lock(m_);
    return !loaded_;
  }

  // `loaded` runs on the worker's thread when the load ends, or here when it has.
  void whenLoaded(std::function<void()> loaded) {
    {
      std::lock_guard lock(m_);
      if (!loaded_) {
        onLoaded_.push_back(std::move(loaded));
        return;
      }
    }
    loaded();
  }

  void submit(std::shared_ptr<Session> session) {
    {
      std::lock_guard lock(m_);
      if (current_) current_->audio().end();
      for (auto& waiting : queue_) waiting->audio().end();
      queue_.push_back(std::move(session));
    }
    cv_.notify_all();
  }

  // Ends the worker: the recognitions under way or waiting are cancelled, so no handler is
  // called once this returns, and a probe under way is killed. True while the worker has not
  // got past its probe: the thread then ends as soon as the probe is reaped, and the caller
  // waits for it, so that no process outlives the model. After the probe only the library is
  // left, which cannot be stopped in the middle of a load and takes a while to free a decoder:
  // the thread does either on its own and then ends.
  bool quit() {
    probeControl_.cancel();
    std::vector<std::shared_ptr<Session>> sessions;
    bool probing = false;
    {
      std::lock_guard lock(m_);
      quit_ = true;
      if (current_) sessions.push_back(current_);
      sessions.insert(sessions.end(), queue_.begin(), queue_.end());
      probing = probing_;
    }
    cv_.notify_all();
    for (const auto& session : sessions) session->cancel();
    return probing;
  }

  void run() {
    if (probe()) {
      while (!life_.onFirstUse || awaitUse()) {
        if (!load()) break;
        if (!serve()) break;
        unload();
      }
    }
    // Here, on the thread the model's owner does not wait for.
    decoder_.reset();
  }

 private:
  // True once a recognition waits; false on a quit.
  bool awaitUse() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
    return !quit_;
  }

  // Serves recognitions until a quit (false), or until none has come for the idle limit (true).
  bool serve() {
    for (;;) {
      std::shared_ptr<Session> session;
      {
        std::unique_lock lock(m_);
        auto ready = [&] { return quit_ || !queue_.empty(); };
        if (usable_ && life_.idleLimit.count() > 0) {
          if (!cv_.wait_for(lock, life_.idleLimit, ready)) return true;
        } else {
          cv_.wait(lock, ready);
        }
        if (quit_) return false;
        session = std::move(queue_.front());
        queue_.pop_front();
        current_ = session;
      }
      if (usable_) {
        decode(*session);
      } else {
        session->deliver(std::nullopt, RecognitionError{"The speech model for " + folder_.locale + " is unusable: " + error_});
      }
      std::lock_guard lock(m_);
      current_.reset();
    }
  }

  // Runs the probe; false when a quit came during it. A model the probe finds unusable is
  // loaded (and reported) at once: there is nothing to wait for.
  bool probe() {
    std::optional<std::string> failure;
    if (!probe_.empty()) failure = probeModel(probe_, folder_, probeControl_);
    {
      std::lock_guard lock(m_);
      probing_ = false;
      if (quit_) return false;
    }
    if (failure) {
      finishLoad(failure);
      life_.onFirstUse = false;
    }
    return true;
  }

  // Makes the decoder, unless the probe found the model unusable. False when a quit came
  // during it: nothing is reported then.
  bool load() {
    {
      std::lock_guard lock(m_);
      if (loaded_) return true;
    }
    std::optional<std::string> failure;
    ErrorCapture errors;
    decoder_ = makeDecoder(folder_, settings_);
    primed_ = false;
    std::vector<int16_t>().swap(firstUtterance_);
    if (!decoder_) failure = errors.text().empty() ? "the decoder could not load it" : errors.text();
    if (decoder_ && languageOf(localeKey(folder_.locale)) == "en") {
      ngram_model_t* general = addMarksModel(decoder_.get());
      addMarkWords(decoder_.get());  // updates the search for the marks' model as well
      odds_ = oddsOf(general, ps_get_logmath(decoder_.get()));
    }
    return finishLoad(failure);
  }

  bool finishLoad(const std::optional<std::string>& failure) {
    std::vector<std::function<void()>> waiting;
    {
      std::lock_guard lock(m_);
      if (quit_) return false;
      if (failure) sayUnusable();
      error_ = failure.value_or("");
      usable_ = !failure;
      loaded_ = true;
      waiting.swap(onLoaded_);
    }
    cv_.notify_all();
    for (auto& loaded : waiting) loaded();
    return true;
  }

  // Frees the decoder and gives its memory back to the system; the next recognition makes it
  // anew.
  void unload() {
    {
      std::lock_guard lock(m_);
      loaded_ = false;
    }
    odds_ = {};
    decoder_.reset();
    ::malloc_trim(0);
  }

  // What the user can do about it: a model of the system's came with a package, the user's own
  // is a folder to put right.
  void sayUnusable() {
    std::string remedy;
    if (folder_.user) {
      remedy = "replace that folder with a complete model (see docs/dictation.md)";
    } else if (localeKey(folder_.locale) == "en-us") {
      remedy = "reinstall the package pocketsphinx-en-us";
    } else {
      remedy = "reinstall the package it came with";
    }
    say("the speech model for " + folder_.locale + " in " + folder_.folder.string() +
        " cannot be loaded and looks damaged, so dictation in " + folder_.locale + " is off; " + remedy +
        ", then restart Murmurvane" + (verbose() ? "" : " (--verbose shows why)"));
  }

  std::string hypothesis() {
    int32 score = 0;
    const char* text = ps_get_hyp(decoder_.get(), &score);
    return text ? text : "";
  }

  // The current hypothesis's words with their pauses; asked only when the text is formatted.
  std::vector<SpokenWord> hypothesisWords(const Session& session, const std::string& text) {
    if (!session.formatted || !session.english || text.empty()) return {};
    std::vector<DecodedSegment> segments;
    for (ps_seg_t* seg = ps_seg_iter(decoder_.get()); seg; seg = ps_seg_next(seg)) {
      int first = 0, last = 0;
      ps_seg_frames(seg, &first, &last);
      const char* word = ps_seg_word(seg);
      segments.push_back(DecodedSegment{word ? word : "", first, last});
    }
    int32 rate = cmd_ln_int32_r(ps_get_config(decoder_.get()), "-frate");
    return spokenWords(text, segments, 1.0 / (rate > 0 ? rate : 100));
  }

  static void fail(Session& session, const ErrorCapture& errors, const char* what) {
    std::string text = std::string("Speech recognition failed: ") + what;
    if (!errors.text().empty()) text += " (" + errors.text() + ")";
    session.deliver(std::nullopt, RecognitionError{text});
  }

  // The speech of utterances the decoder has closed at a pause, in order.
  struct Closed {
    std::string text;
    std::vector<SpokenWord> words;  // with their pauses, when the text is formatted
    bool formatted = false;

    // `text` and `words` of the open utterance after the closed ones.
    std::pair<std::string, std::vector<SpokenWord>> with(const std::string& open, std::vector<SpokenWord> openWords,
                                                         double gap) const {
      if (text.empty()) return {open, std::move(openWords)};
      if (open.empty()) return {text, words};
      std::vector<SpokenWord> all = words;
      if (formatted) {
        // The utterances were parted at a silence of at least `gap`.
        if (!all.empty()) all.back().pauseAfter = std::max(all.back().pauseAfter.value_or(0), gap);
        if (!openWords.empty()) openWords.front().pauseBefore = std::max(openWords.front().pauseBefore.value_or(0), gap);
        all.insert(all.end(), openWords.begin(), openWords.end());
      }
      return {text + " " + open, std::move(all)};
    }
  };

  // Decodes the session's audio. Each time the decoder's voice activity detection hears speech
  // end, the utterance is closed and a new one opened, so the closing pass (35-45 ms a second of
  // speech) runs while the user goes on speaking, and only the last stretch is left for the
  // release: release -> text stays the same for a dictation of any length, and so does the
  // decoder's memory.
  void decode(Session& session) {
    ErrorCapture errors;
    ps_decoder_t* d = decoder_.get();
    if (ps_start_utt(d) < 0) return fail(session, errors, "the decoder did not start");
    const double gap = closingSilence();
    Closed closed;
    closed.formatted = session.formatted && session.english;
    bool speaking = false;
    size_t heard = 0;  // samples of the open utterance heard as speech
    firstUtterance_.clear();  // what a cancelled recognition left
    std::string reported;
    for (bool ended = false; !ended;) {
      AudioQueue::Batch batch = session.audio().take(work_);
      if (batch.aborted) {
        ps_end_utt(d);
        return;
      }
      ended = batch.ended;
      for (size_t at = 0; at < work_.size(); at += kDecodeSlice) {
        size_t n = std::min(kDecodeSlice, work_.size() - at);
        if (ps_process_raw(d, work_.data() + at, n, FALSE, FALSE) < 0) {
          ps_end_utt(d);
          return fail(session, errors, "the decoder rejected the audio");
        }
        keepForPriming(std::span<const int16_t>(work_.data() + at, n));
        const bool inSpeech = ps_get_in_speech(d) != 0;
        if (inSpeech) heard += n;
        if (speaking && !inSpeech) {
          if (!endUtterance(heard)) return fail(session, errors, "the decoder did not finish");
          std::string text = hypothesis();
          std::tie(closed.text, closed.words) = closed.with(text, hypothesisWords(session, text), gap);
          if (ps_start_utt(d) < 0) return fail(session, errors, "the decoder did not start");
          heard = 0;
        }
        speaking = inSpeech;
      }
      if (session.partials && !ended && !work_.empty()) {
        std::string open = hypothesis();
        auto [text, words] = closed.with(open, hypothesisWords(session, open), gap);
        if (text != reported) {
          reported = text;
          session.deliverText(text, words, odds_, false);
        }
      }
    }
    if (!endUtterance(heard)) return fail(session, errors, "the decoder did not finish");
    std::string open = hypothesis();
    auto [text, words] = closed.with(open, hypothesisWords(session, open), gap);
    session.deliverText(text, words, odds_, true);
  }

  // A new decoder hears its first utterance through the model's own cepstral mean, which it
  // replaces with the mean of what it heard only when that utterance ends: its first words come
  // out garbled (a loud microphone's "alpha bravo charlie delta echo" as "the alpha bravo
  // charlie go to incorporate it"), where the same audio decoded once more comes out as a warm
  // decoder hears it. So the audio of a new decoder's utterances is kept until one with enough
  // speech has ended, and that one is decoded again: once per decoder, the cost of decoding it
  // twice.
  void keepForPriming(std::span<const int16_t> samples) {
    if (primed_) return;
    if (firstUtterance_.size() + samples.size() > kMaxPrimingSamples) {
      // The decoder has adapted on its own by then.
      primed_ = true;
      std::vector<int16_t>().swap(firstUtterance_);
      return;
    }
    firstUtterance_.insert(firstUtterance_.end(), samples.begin(), samples.end());
  }

  // Ends the open utterance, of which `heard` samples were speech. The decoder's first with
  // enough speech to learn from is decoded again, now with the microphone's cepstral mean, and
  // its hypothesis is then the decoder's. Less speech (a word, a recording cut short) would
  // teach the decoder a mean too short to stand for the microphone, and the next dictation would
  // pay for it. False when the decoder failed.
  bool endUtterance(size_t heard) {
    ps_decoder_t* d = decoder_.get();
    if (ps_end_utt(d) < 0) return false;
    if (primed_) return true;
    std::vector<int16_t> again;
    again.swap(firstUtterance_);
    if (heard < kMinPrimingSpeech) return true;
    primed_ = true;
    if (ps_start_utt(d) < 0) return false;
    for (size_t at = 0; at < again.size(); at += kDecodeSlice) {
      if (ps_process_raw(d, again.data() + at, std::min(kDecodeSlice, again.size() - at), FALSE, FALSE) < 0) {
        ps_end_utt(d);
        return false;
      }
    }
    return ps_end_utt(d) >= 0;
  }

  // How long a silence ends speech for the decoder's voice activity detection, in seconds.
  double closingSilence() {
    cmd_ln_t* config = ps_get_config(decoder_.get());
    int32 rate = cmd_ln_int32_r(config, "-frate");
    return static_cast<double>(cmd_ln_int32_r(config, "-vad_postspeech")) / (rate > 0 ? rate : 100);
  }

  const ModelFolder folder_;
  const fs::path probe_;  // the probe program, or empty for none
  DecoderLife life_;
  const DecoderSettings settings_;
  std::mutex m_;
  std::condition_variable cv_;
  bool loaded_ = false;
  bool usable_ = false;  // written once, before loaded_
  std::string error_;
  bool quit_ = false;
  std::vector<std::function<void()>> onLoaded_;
  bool probing_ = true;  // until the probe's process, if any, has been reaped
  ProbeControl probeControl_;
  std::deque<std::shared_ptr<Session>> queue_;
  std::shared_ptr<Session> current_;
  // The worker thread's alone.
  DecoderPtr decoder_;
  WordOdds odds_;  // the decoder's language model, for English
  std::vector<int16_t> work_;
  // Whether the decoder has ended an utterance with speech, and until then the open one's audio.
  bool primed_ = false;
  std::vector<int16_t> firstUtterance_;
};

// The service's handle on one model's worker: starting it at construction (which begins the
// load) and stopping it at destruction. The destructor waits neither for a load nor for the
// decoder's release: a probe under way is killed and reaped, and a decoder that the library is
// loading, or has loaded, is freed by the worker's thread before it ends on its own. No handler
// is called once the destructor has returned.
class Model {
 public:
  Model(ModelFolder folder, fs::path probe, DecoderLife life, DecoderSettings settings)
      : worker_(std::make_shared<Worker>(std::move(folder), std::move(probe), life, std::move(settings))),
        thread_([w = worker_] { w->run(); }) {}
  ~Model() {
    if (worker_->quit() && thread_.get_id() != std::this_thread::get_id()) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  const ModelFolder& folder() const { return worker_->folder(); }
  // Never waits; false once the model is known to be unusable. A model still probing or not
  // yet loaded counts as usable: recognitions queue their audio until its decoder is made, and
  // get an error then if that failed.
  bool available() { return worker_->available(); }
  bool loading() { return worker_->loading(); }
  void whenLoaded(std::function<void()> loaded) { worker_->whenLoaded(std::move(loaded)); }
  // Queues a recognition. One recognition at a time: those before it that still wait for audio
  // get no more and finish with what they have, so the newest is served promptly.
  void submit(std::shared_ptr<Session> session) { worker_->submit(std::move(session)); }

 private:
  std::shared_ptr<Worker> worker_;
  std::thread thread_;
};

class Recognizer final : public SpeechRecognizer {
 public:
  explicit Recognizer(std::shared_ptr<Model> model) : model_(std::move(model)) {}

  bool isAvailable() override { return model_->available(); }
  bool supportsOnDeviceRecognition() override { return true; }
  bool isLoading() override { return model_->loading(); }
  void whenLoaded(std::function<void()> loaded) override { model_->whenLoaded(std::move(loaded)); }

  std::shared_ptr<RecognitionTask> recognitionTask(std::shared_ptr<RecognitionRequest> request,
                                                   RecognitionHandler handler) override {
    auto ours = std::dynamic_pointer_cast<Request>(request);
    if (!ours) {
      if (handler) handler(std::nullopt, RecognitionError{"The request was not made by this speech service"});
      return std::make_shared<Task>(nullptr);
    }
    bool english = languageOf(localeKey(model_->folder().locale)) == "en";
    auto session = std::make_shared<Session>(ours->audio(), std::move(handler), ours->partials(), ours->formatted(), english);
    model_->submit(session);
    return std::make_shared<Task>(std::move(session));
  }

 private:
  std::shared_ptr<Model> model_;
};

class Service final : public SpeechService {
 public:
  explicit Service(PocketsphinxOptions options) : options_(std::move(options)) {
    routeLibraryLog();
    scanModels(options_.systemModelDir.empty() ? systemModelRoot() : options_.systemModelDir, false, folders_);
    scanModels(options_.userModelDir.empty() ? userModelRoot() : options_.userModelDir, true, folders_);
    if (const ModelFolder* folder = defaultFolder()) model(*folder);
    for (const std::string& id : options_.preload) {
      if (auto it = folders_.find(localeKey(id)); it != folders_.end()) model(it->second);
    }
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  fs::path probeProgram() const {
    if (!options_.probeModels) return {};
    return options_.probeProgram.empty() ? defaultProbeProgram() : options_.probeProgram;
  }

  std::shared_ptr<SpeechRecognizer> recognizer(std::string_view localeIdentifier) override {
    auto it = folders_.find(localeKey(localeIdentifier));
    if (it == folders_.end()) return nullptr;
    return std::make_shared<Recognizer>(model(it->second));
  }

  std::shared_ptr<SpeechRecognizer> defaultRecognizer() override {
    const ModelFolder* folder = defaultFolder();
    return folder ? std::make_shared<Recognizer>(model(*folder)) : nullptr;
  }

  std::vector<std::string> supportedLocales() override {
    std::vector<std::string> ids;
    for (const auto& [key, folder] : folders_) ids.push_back(folder.locale);
    return ids;
  }

  std::shared_ptr<RecognitionRequest> makeRequest() override { return std::make_shared<Request>(); }
  // Recognition never leaves the machine here.
  bool alwaysOnDevice() const override { return true; }

 private:
  // The current locale's model; else one of its language; else en-US.
  const ModelFolder* defaultFolder() const {
    return defaultModel(folders_, options_.currentLocale ? options_.currentLocale() : localeFromEnvironment());
  }

  std::shared_ptr<Model> model(const ModelFolder& folder) {
    std::lock_guard lock(m_);
    std::shared_ptr<Model>& slot = models_[localeKey(folder.locale)];
    if (!slot)
      slot = std::make_shared<Model>(folder, probeProgram(),
                                     DecoderLife{options_.decoderOnFirstUse, options_.freeDecoderAfter},
                                     options_.decoderSettings);
    return slot;
  }

  const PocketsphinxOptions options_;
  std::map<std::string, ModelFolder> folders_;  // by locale key; fixed after construction
  std::mutex m_;
  std::map<std::string, std::shared_ptr<Model>> models_;
};

}  // namespace

WordOdds readLanguageModel(const std::filesystem::path& file) {
  routeLibraryLog();
  ErrorCapture errors;
  std::shared_ptr<logmath_t> logmath(logmath_init(1.0001, 0, 0), [](logmath_t* l) { logmath_free(l); });
  if (!logmath) return {};
  std::shared_ptr<ngram_model_t> model(ngram_model_read(nullptr, file.c_str(), NGRAM_AUTO, logmath.get()),
                                       [](ngram_model_t* m) {
                                         if (m) ngram_model_free(m);
                                       });
  if (!model) return {};
  return [model, logmath, odds = oddsOf(model.get(), logmath.get())](std::span<const std::string> history,
                                                                      const std::string& word) {
    return odds(history, word);
  };
}

std::string formatRecognizedText(std::string text, std::string_view localeIdentifier) {
  return formatHypothesis(std::move(text), languageOf(localeKey(localeIdentifier)) == "en");
}

std::vector<SpokenWord> spokenWords(std::string_view hypothesis, const std::vector<DecodedSegment>& segments,
                                    double secondsPerFrame) {
  std::vector<SpokenWord> words;
  for (size_t at = 0; at < hypothesis.size();) {
    size_t start = hypothesis.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    size_t stop = std::min(hypothesis.find(' ', start), hypothesis.size());
    words.push_back(SpokenWord{std::string(hypothesis.substr(start, stop - start)), std::nullopt, std::nullopt});
    at = stop;
  }
  struct Span {
    std::string word;
    int first, last;
  };
  std::vector<Span> spans;
  int end = segments.empty() ? 0 : segments.back().lastFrame;
  for (const DecodedSegment& seg : segments) {
    std::string_view w = seg.word;
    if (w.empty() || w.front() == '<' || w.front() == '[' || w.front() == '+') continue;
    if (size_t paren = w.find('('); paren != std::string_view::npos && w.ends_with(')')) w = w.substr(0, paren);
    spans.push_back(Span{std::string(w), seg.firstFrame, seg.lastFrame});
  }
  if (spans.size() != words.size()) return words;
  for (size_t k = 0; k < spans.size(); ++k)
    if (spans[k].word != words[k].text) return words;
  for (size_t k = 0; k < spans.size(); ++k) {
    int before = k == 0 ? spans[k].first : spans[k].first - spans[k - 1].last - 1;
    int after = k + 1 == spans.size() ? end - spans[k].last : spans[k + 1].first - spans[k].last - 1;
    words[k].pauseBefore = std::max(before, 0) * secondsPerFrame;
    words[k].pauseAfter = std::max(after, 0) * secondsPerFrame;
  }
  return words;
}

std::unique_ptr<SpeechService> makePocketsphinxSpeechService(PocketsphinxOptions options) {
  return std::make_unique<Service>(std::move(options));
}

}  // namespace mv::linux_platform
