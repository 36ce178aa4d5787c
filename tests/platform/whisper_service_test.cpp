// The Whisper speech service through the seam, as the core drives it: a request, a task whose
// handler gets partial results and one final result, endAudio() at the release, finish() and
// cancel() at any moment. With whisper-tiny from the hub's cache (the whisper.fetch_tiny
// fixture puts it there) and speech made by espeak-ng and sox, fed in 1024-frame buffers, paced
// like a microphone where timing matters. What the user waits for is printed, never asserted:
// the figures are for reading next to the benchmarks.

#include "platform/speech/whisper_recognizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/speech/hub/model_hub.h"
#include "spoken_phrase.h"
#include "wav_file.h"

#ifndef MURMURVANE_ENGINE_THREADS
#define MURMURVANE_ENGINE_THREADS 2
#endif

namespace mv::linux_platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kRate = 16000;
constexpr size_t kBuffer = 1024;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::optional<fs::path> tinySnapshot() {
  const std::vector<std::string> files{"config.json", "generation_config.json", "model.safetensors", "vocab.json"};
  return hub::findSnapshot(hub::HubSettings::fromEnvironment(), "openai/whisper-tiny", files);
}

// ---- Sound

using Samples = std::vector<float>;

Samples fromPcm(const std::vector<char>& pcm) {
  Samples out(pcm.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int16_t v;
    std::memcpy(&v, pcm.data() + 2 * i, 2);
    out[i] = static_cast<float>(v) / 32768.0f;
  }
  return out;
}

// `text` spoken by espeak-ng's American voice, without silence around it.
Samples said(const std::string& text) { return fromPcm(testing_support::espeakPhrasePcm("en-us", text, 0, 0)); }

Samples silence(double seconds) { return Samples(static_cast<size_t>(seconds * kRate), 0.0f); }

void append(Samples& to, const Samples& more) { to.insert(to.end(), more.begin(), more.end()); }

// A room's faint hiss under the whole recording, as a microphone never gives digital silence.
void addRoomNoise(Samples& samples, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.0015f);
  for (float& s : samples) s += noise(rng);
}

double seconds(const Samples& samples) { return static_cast<double>(samples.size()) / kRate; }

// Appends `samples` in 1024-frame buffers as the audio thread does: paced like a microphone,
// or as fast as it goes. `fed` counts the frames appended.
void feed(RecognitionRequest& request, std::span<const float> samples, bool paced,
          std::atomic<size_t>* fed = nullptr) {
  const auto period = std::chrono::microseconds(static_cast<int64_t>(kBuffer / kRate * 1e6));
  Clock::time_point next = Clock::now();
  for (size_t at = 0; at < samples.size(); at += kBuffer) {
    const float* channels[1] = {samples.data() + at};
    AudioBuffer buffer;
    buffer.floatChannelData = channels;
    buffer.channelCount = 1;
    buffer.frameLength = static_cast<uint32_t>(std::min(kBuffer, samples.size() - at));
    buffer.format = AudioFormat{kRate, 1};
    // A capture thread hands a buffer over once it is full.
    if (paced) std::this_thread::sleep_until(next += period);
    request.append(buffer);
    if (fed) *fed += buffer.frameLength;
  }
}

// ---- Text

// The words as the model may write them: lower case, without the punctuation around them.
std::vector<std::string> plainWords(const std::string& text) {
  std::vector<std::string> out;
  for (std::string w : testing_support::words(text)) {
    std::erase_if(w, [](char c) { return std::ispunct(static_cast<unsigned char>(c)) && c != '\''; });
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

double errorRate(const std::string& reference, const std::string& hypothesis) {
  const auto ref = plainWords(reference);
  return static_cast<double>(testing_support::wordErrors(ref, plainWords(hypothesis))) / static_cast<double>(ref.size());
}

// ---- What the service tells

// What one recognition's handler received, in order, with when.
class Results {
 public:
  struct Event {
    std::optional<RecognitionResult> result;
    std::optional<RecognitionError> error;
    Clock::time_point at;
    size_t fed = 0;  // frames appended by then
  };

  RecognitionHandler handler(const std::atomic<size_t>* fed = nullptr) {
    return [this, fed](std::optional<RecognitionResult> result, std::optional<RecognitionError> error) {
      std::lock_guard lock(m_);
      if (closed_) ++afterClose_;
      events_.push_back({std::move(result), std::move(error), Clock::now(), fed ? fed->load() : 0});
      cv_.notify_all();
    };
  }

  bool waitForEnd(std::chrono::seconds timeout = 120s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return endLocked().has_value(); });
  }
  bool waitForPartial(std::chrono::seconds timeout = 120s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] {
      return std::any_of(events_.begin(), events_.end(), [](const Event& e) { return e.result && !e.result->isFinal; });
    });
  }

  // From now on any call is a fault: the task was cancelled, or the service is gone.
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  int callsAfterClose() {
    std::lock_guard lock(m_);
    return afterClose_;
  }

  std::vector<Event> events() {
    std::lock_guard lock(m_);
    return events_;
  }
  // The final result's or the error's event.
  std::optional<Event> end() {
    std::lock_guard lock(m_);
    return endLocked();
  }
  std::string finalText() {
    auto e = end();
    if (!e) return "<no end>";
    return e->error ? "<error: " + e->error->description + ">" : e->result->formattedString;
  }
  int finals() {
    std::lock_guard lock(m_);
    return static_cast<int>(std::count_if(events_.begin(), events_.end(),
                                          [](const Event& e) { return e.result && e.result->isFinal; }));
  }
  // Partial results that came after the final one or an error.
  int partialsAfterEnd() {
    std::lock_guard lock(m_);
    bool ended = false;
    int after = 0;
    for (const Event& e : events_) {
      if (ended && e.result && !e.result->isFinal) ++after;
      ended |= e.error.has_value() || (e.result && e.result->isFinal);
    }
    return after;
  }

 private:
  std::optional<Event> endLocked() const {
    for (const Event& e : events_)
      if (e.error || (e.result && e.result->isFinal)) return e;
    return std::nullopt;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  bool closed_ = false;
  int afterClose_ = 0;
};

// The service's decoding passes as its onPass hook tells them. A test may hold the worker at the
// start of a pass it picks, to act while that pass is under way.
class Passes {
 public:
  struct Entry {
    WhisperPass pass;
    Clock::time_point at;
  };

  std::function<void(const WhisperPass&)> observer() {
    return [this](const WhisperPass& pass) { seen(pass); };
  }

  // The next pass `which` picks waits at its start until release(); one held already goes on
  // at that release too.
  void holdAt(std::function<bool(const WhisperPass&)> which) {
    std::lock_guard lock(m_);
    which_ = std::move(which);
    held_ = false;
  }
  bool waitHeld(std::chrono::seconds timeout = 120s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }
  // The pass that was held, once it is over.
  std::optional<WhisperPass> heldPassDone(std::chrono::seconds timeout = 120s) {
    std::unique_lock lock(m_);
    std::optional<WhisperPass> done;
    cv_.wait_for(lock, timeout, [&] {
      for (const Entry& e : entries_)
        if (e.pass.done && held_ && e.pass.kind == heldPass_.kind && e.pass.start == heldPass_.start &&
            e.pass.end == heldPass_.end && e.at >= heldAt_)
          done = e.pass;
      return done.has_value();
    });
    return done;
  }
  bool waitFor(const std::function<bool(const Entry&)>& which, std::chrono::seconds timeout = 120s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return std::any_of(entries_.begin(), entries_.end(), which); });
  }
  std::vector<Entry> entries() {
    std::lock_guard lock(m_);
    return entries_;
  }
  Clock::time_point heldAt() {
    std::lock_guard lock(m_);
    return heldAt_;
  }

 private:
  void seen(const WhisperPass& pass) {
    std::unique_lock lock(m_);
    entries_.push_back({pass, Clock::now()});
    cv_.notify_all();
    if (pass.done || !which_ || !which_(pass)) return;
    which_ = nullptr;
    held_ = true;
    released_ = false;
    heldPass_ = pass;
    heldAt_ = Clock::now();
    cv_.notify_all();
    // Bounded, so that a failed test does not hang the worker for good.
    cv_.wait_for(lock, 60s, [&] { return released_; });
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  std::function<bool(const WhisperPass&)> which_;
  bool held_ = false, released_ = false;
  WhisperPass heldPass_;
  Clock::time_point heldAt_;
};

// Releases a held pass when the test leaves, before the service it is declared after goes.
struct ReleaseOnExit {
  Passes& passes;
  ~ReleaseOnExit() { passes.release(); }
};

WhisperServiceOptions tinyOptions(const fs::path& folder, Passes* passes) {
  WhisperServiceOptions options;
  options.folder = folder;
  options.name = "openai/whisper-tiny";
  options.currentLocale = [] { return std::string("en_US.UTF-8"); };
  // One thread under ThreadSanitizer, which cannot see OpenBLAS's own synchronisation.
  options.threads = MURMURVANE_ENGINE_THREADS;
  options.loadAtOnce = true;
  if (passes) options.onPass = passes->observer();
  return options;
}

// A recognition as the core starts it: partial results and punctuation on.
struct Recognition {
  std::shared_ptr<RecognitionRequest> request;
  std::shared_ptr<RecognitionTask> task;
};

Recognition start(SpeechService& service, SpeechRecognizer& recognizer, Results& results,
                  const std::atomic<size_t>* fed = nullptr) {
  Recognition r;
  r.request = service.makeRequest();
  r.request->setShouldReportPartialResults(true);
  r.request->setRequiresOnDeviceRecognition(true);
  r.request->setAddsPunctuation(true);
  r.task = recognizer.recognitionTask(r.request, results.handler(fed));
  return r;
}

// Waits for the model, as the core does for a recognizer that is loading.
void waitLoaded(SpeechRecognizer& recognizer) {
  std::mutex m;
  std::condition_variable cv;
  auto loaded = std::make_shared<bool>(false);
  recognizer.whenLoaded([&m, &cv, loaded] {
    std::lock_guard lock(m);
    *loaded = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait_for(lock, 120s, [&] { return *loaded; });
}

class WhisperServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    auto snapshot = tinySnapshot();
    ASSERT_TRUE(snapshot) << "whisper-tiny is not in the hub's cache: the whisper.fetch_tiny test puts it there";
    folder_ = *snapshot;
  }

  // The service with whisper-tiny loaded, and its English recognizer.
  void makeService(Passes* passes) {
    service_ = makeWhisperSpeechService(tinyOptions(folder_, passes));
    recognizer_ = service_->recognizer("en-US");
    ASSERT_TRUE(recognizer_);
    waitLoaded(*recognizer_);
    ASSERT_TRUE(recognizer_->isAvailable());
  }

  // The service still serves: a short phrase gives its words.
  void expectServes(const std::string& phrase) {
    Results results;
    Samples clip = silence(0.3);
    append(clip, said(phrase));
    append(clip, silence(0.6));
    Recognition r = start(*service_, *recognizer_, results);
    feed(*r.request, clip, false);
    r.request->endAudio();
    ASSERT_TRUE(results.waitForEnd());
    EXPECT_LE(errorRate(phrase, results.finalText()), 0.34) << results.finalText();
  }

  fs::path folder_;
  std::unique_ptr<SpeechService> service_;
  std::shared_ptr<SpeechRecognizer> recognizer_;
};

// How the partial results kept up, for printing: how often they changed while the audio came,
// how old the newest words shown were when they showed (the audio appended by then less the
// audio the pass heard), and how long the release waited for the final result.
std::string cadence(Results& results, Passes& passes, Clock::time_point released) {
  std::vector<double> lags, gaps;
  std::optional<Clock::time_point> previous;
  const auto entries = passes.entries();
  for (const auto& e : results.events()) {
    if (!e.result || e.result->isFinal || e.at > released) continue;
    double heard = 0;
    for (const auto& p : entries)
      if (p.pass.done && p.at <= e.at && !p.pass.cancelled) heard = p.pass.end;
    lags.push_back(static_cast<double>(e.fed) / kRate - heard);
    if (previous) gaps.push_back(secondsBetween(*previous, e.at));
    previous = e.at;
  }
  auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
  };
  auto most = [](const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); };
  const auto end = results.end();
  char text[300];
  std::snprintf(text, sizeof text,
                "%zu partial results, every %.2f s (longest gap %.2f s); the newest words shown %.2f s after they "
                "were spoken on average, %.2f s at most; release -> final %.0f ms",
                lags.size(), mean(gaps), most(gaps), mean(lags), most(lags),
                end ? 1000 * secondsBetween(released, end->at) : -1.0);
  return text;
}

// ---- A phrase and a long dictation, paced

// While a phrase is spoken the words show in partial results, and one final result ends it;
// nothing comes after the final. Prints how stale the words shown are, how often they change
// and how long the release waits.
TEST_F(WhisperServiceTest, PhraseGivesPartialsWhileSpokenThenOneFinal) {
  const std::string phrase =
      "please call me back when you get a chance, I will be at home all afternoon and most of the evening";
  Passes passes;
  ASSERT_NO_FATAL_FAILURE(makeService(&passes));
  Samples clip = silence(0.4);
  append(clip, said(phrase));
  const double speechEnd = seconds(clip);
  // The button is let go just after the last word, before a pause could close the segment.
  append(clip, silence(0.15));
  addRoomNoise(clip, 1);

  Results results;
  std::atomic<size_t> fed{0};
  Recognition r = start(*service_, *recognizer_, results, &fed);
  feed(*r.request, clip, true, &fed);
  // Words show while the button is held, however slow the machine.
  ASSERT_TRUE(results.waitForPartial());
  const Clock::time_point released = Clock::now();
  r.request->endAudio();
  ASSERT_TRUE(results.waitForEnd());
  r.task->finish();

  const std::string text = results.finalText();
  EXPECT_LE(errorRate(phrase, text), 0.3) << text;
  EXPECT_EQ(results.finals(), 1);
  EXPECT_EQ(results.partialsAfterEnd(), 0);
  // Some partial result came from a pass over a part of the phrase only: the words show as they
  // are spoken, not once it is over.
  int early = 0;
  for (const auto& e : passes.entries())
    early += e.pass.done && !e.pass.cancelled && e.pass.kind == WhisperPass::Kind::kPartial && e.pass.end < speechEnd - 1;
  EXPECT_GT(early, 0) << "no partial pass ran while the phrase was spoken";

  std::printf("[measure] phrase of %.1f s: %s\n", speechEnd, cadence(results, passes, released).c_str());
}

// A long dictation, phrases with pauses and a stretch with none long enough to close a segment,
// comes out whole and in order: each phrase's own word once, in its place, no segment heard
// twice. Prints what the release waited for.
TEST_F(WhisperServiceTest, LongDictationComesOutWholeInOrder) {
  // Each phrase has a word of its own, to find it in the text.
  const std::vector<std::pair<std::string, std::string>> phrases = {
      {"the elephant walked slowly across the dusty road", "elephant"},
      {"my sister bought a new guitar last week", "guitar"},
      {"we should meet again on tuesday afternoon", "tuesday"},
      {"the library closes early during the summer", "library"},
      {"please remember to feed the cat before you leave", "cat"},
      {"the train to the airport leaves every twenty minutes", "airport"},
      {"i would like a cup of coffee with milk", "coffee"},
      {"the children played football in the park until dark", "football"},
      {"our neighbour painted his fence bright yellow", "yellow"},
      {"the doctor said i should drink more water", "doctor"},
      {"there is a small bakery at the corner of the street", "street"},
      {"the mountain was covered in snow all winter", "mountain"},
      {"she wrote a long letter to her grandmother", "letter"},
      {"the museum opens at ten in the morning", "museum"},
      {"he forgot his umbrella on the bus again", "umbrella"},
      {"we watched the sunset from the top of the hill", "sunset"},
      {"the farmer sold fresh eggs at the market", "market"},
      {"turn left at the church and drive past the school", "church"},
      {"my computer needs a new battery soon", "battery"},
      {"the river was too cold for swimming", "cold"},
  };
  Passes passes;
  ASSERT_NO_FATAL_FAILURE(makeService(&passes));
  Samples clip = silence(0.5);
  std::string reference;
  for (size_t i = 0; i < phrases.size(); ++i) {
    append(clip, said(phrases[i].first));
    // Phrases 6 to 15 follow one another with breaths too short to close a segment: a stretch
    // longer than the model hears at once, cut where it is quietest.
    // The button is let go just after the last one.
    append(clip, silence(i >= 5 && i < 15 ? 0.15 : i + 1 == phrases.size() ? 0.2 : 1.0));
    reference += phrases[i].first + " ";
  }
  addRoomNoise(clip, 2);
  ASSERT_GT(seconds(clip), 55);

  Results results;
  std::atomic<size_t> fed{0};
  Recognition r = start(*service_, *recognizer_, results, &fed);
  feed(*r.request, clip, true, &fed);
  const Clock::time_point released = Clock::now();
  r.request->endAudio();
  ASSERT_TRUE(results.waitForEnd(300s));
  r.task->finish();

  const std::string text = results.finalText();
  const std::vector<std::string> got = plainWords(text);
  // A phrase's own word twice is a segment heard twice at a cut; missing, it may also be the
  // model hearing another word (whisper-tiny does, on a few of these phrases): two may be.
  size_t at = 0, missing = 0;
  for (const auto& [phrase, own] : phrases) {
    const auto count = std::count(got.begin(), got.end(), own);
    EXPECT_LE(count, 1) << "\"" << own << "\" " << count << " times in: " << text;
    auto found = std::find(got.begin() + static_cast<std::ptrdiff_t>(std::min(at, got.size())), got.end(), own);
    if (found != got.end()) {
      at = static_cast<size_t>(found - got.begin()) + 1;
    } else {
      ++missing;
      EXPECT_EQ(count, 0) << "\"" << own << "\" out of order in: " << text;
    }
  }
  EXPECT_LE(missing, 2u) << text;
  EXPECT_LE(errorRate(reference, text), 0.25) << text;
  EXPECT_EQ(results.partialsAfterEnd(), 0);

  // The closed segments follow one another: none overlaps the one before (heard twice) but for
  // the pause between them, which leads the next one in.
  double end = 0, longest = 0;
  int closed = 0, wholeWindow = 0;
  for (const auto& e : passes.entries()) {
    if (!e.pass.done) continue;
    wholeWindow += e.pass.wholeWindow;
    if (e.pass.kind == WhisperPass::Kind::kPartial) continue;
    EXPECT_GE(e.pass.start, end - 0.6 - 1e-6) << "a segment heard twice";
    end = e.pass.end;
    longest = std::max(longest, e.pass.end - e.pass.start);
    ++closed;
  }
  std::printf("[measure] dictation of %.1f s: %d segments decoded (the longest %.1f s), %d passes over the whole "
              "window; %s\n",
              seconds(clip), closed, longest, wholeWindow, cadence(results, passes, released).c_str());
}

// ---- The end of the audio while a partial pass runs

struct EndCase {
  const char* name;
  bool byTask;  // the task's finish(), else the request's endAudio()
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class WhisperEndTest : public WhisperServiceTest, public testing::WithParamInterface<EndCase> {};

// The end of the audio while a pass over the open segment runs: that pass gives way (it is cut
// short, not finished), no partial pass starts after it, and the final result comes with the
// words. The worker is held at the pass's start until the end has been told, so the pass
// surely runs after it.
TEST_P(WhisperEndTest, PartialPassGivesWayToTheFinal) {
  const std::string phrase = "the quick brown fox jumps over the lazy dog and runs far away into the forest";
  Passes passes;
  ASSERT_NO_FATAL_FAILURE(makeService(&passes));
  ReleaseOnExit releaseOnExit{passes};
  Samples clip = silence(0.3);
  append(clip, said(phrase));
  addRoomNoise(clip, 3);
  passes.holdAt([](const WhisperPass& p) { return p.kind == WhisperPass::Kind::kPartial && p.end - p.start > 2.5; });

  Results results;
  Recognition r = start(*service_, *recognizer_, results);
  feed(*r.request, clip, false);
  ASSERT_TRUE(passes.waitHeld());
  const Clock::time_point ended = Clock::now();
  if (GetParam().byTask) {
    r.task->finish();
  } else {
    r.request->endAudio();
  }
  passes.release();
  ASSERT_TRUE(results.waitForEnd());

  const std::optional<WhisperPass> held = passes.heldPassDone();
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->cancelled) << "the partial pass ran to its end after the audio ended";
  for (const auto& e : passes.entries())
    EXPECT_FALSE(!e.pass.done && e.pass.kind == WhisperPass::Kind::kPartial && e.at > passes.heldAt())
        << "a partial pass started after the audio ended";
  EXPECT_LE(errorRate(phrase, results.finalText()), 0.35) << results.finalText();
  EXPECT_EQ(results.finals(), 1);
  std::printf("[measure] end during a partial pass over %.1f s: final %.0f ms later\n", held->end - held->start,
              1000 * secondsBetween(ended, results.end()->at));
}

const EndCase kEnds[] = {{"EndAudio", false}, {"Finish", true}};
INSTANTIATE_TEST_SUITE_P(Ends, WhisperEndTest, testing::ValuesIn(kEnds),
                         [](const testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// ---- Cancel at every stage

enum class Stage { kBeforeAudio, kClosedPass, kPartialPass, kLastPass, kAfterFinal };

struct CancelCase {
  const char* name;
  Stage stage;
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class WhisperCancelTest : public WhisperServiceTest, public testing::WithParamInterface<CancelCase> {};

// After cancel() returns the handler is never called again, whatever the recognition was doing,
// and the service serves the next recognition.
TEST_P(WhisperCancelTest, HandlerSilentAfterCancelAndServiceServesOn) {
  const Stage stage = GetParam().stage;
  Passes passes;
  ASSERT_NO_FATAL_FAILURE(makeService(&passes));
  ReleaseOnExit releaseOnExit{passes};
  // Two phrases with a pause between them: a segment closed, then an open one that the audio
  // ends in.
  Samples clip = silence(0.3);
  append(clip, said("please open the door and turn on the light"));
  append(clip, silence(1.0));
  append(clip, said("then close the window in the kitchen"));
  append(clip, silence(0.2));
  addRoomNoise(clip, 4);
  const WhisperPass::Kind kinds[] = {WhisperPass::Kind::kClosed, WhisperPass::Kind::kClosed,
                                     WhisperPass::Kind::kPartial, WhisperPass::Kind::kLast, WhisperPass::Kind::kLast};
  const WhisperPass::Kind holdKind = kinds[static_cast<int>(stage)];
  const bool holds = stage == Stage::kClosedPass || stage == Stage::kPartialPass || stage == Stage::kLastPass;
  // The final pass runs when no partial pass heard the end of the speech: one is held, and
  // cut short by the end, before the final pass is held.
  if (holds) {
    passes.holdAt([holdKind, stage](const WhisperPass& p) {
      return stage == Stage::kLastPass ? p.kind == WhisperPass::Kind::kPartial && p.start > 0 : p.kind == holdKind;
    });
  }

  Results results;
  Recognition r = start(*service_, *recognizer_, results);
  if (stage != Stage::kBeforeAudio) {
    feed(*r.request, clip, false);
    if (stage == Stage::kLastPass) {
      ASSERT_TRUE(passes.waitHeld());
      r.request->endAudio();
      passes.holdAt([](const WhisperPass& p) { return p.kind == WhisperPass::Kind::kLast; });
      passes.release();
    } else if (stage == Stage::kAfterFinal) {
      r.request->endAudio();
    }
    if (holds) {
      ASSERT_TRUE(passes.waitHeld());
    } else {
      ASSERT_TRUE(results.waitForEnd());
    }
  }
  r.task->cancel();
  results.close();
  passes.release();
  if (stage == Stage::kBeforeAudio) feed(*r.request, clip, false);  // audio after the cancel is dropped
  r.request->endAudio();

  // The worker serves one recognition at a time: once the next one is served, the cancelled
  // one is over.
  ASSERT_NO_FATAL_FAILURE(expectServes("what time is it now"));
  EXPECT_EQ(results.callsAfterClose(), 0);
  r.task->cancel();  // twice: nothing
}

const CancelCase kCancels[] = {
    {"BeforeAudio", Stage::kBeforeAudio}, {"DuringClosedSegment", Stage::kClosedPass},
    {"DuringPartialPass", Stage::kPartialPass}, {"DuringFinalPass", Stage::kLastPass},
    {"AfterFinal", Stage::kAfterFinal},
};
INSTANTIATE_TEST_SUITE_P(Stages, WhisperCancelTest, testing::ValuesIn(kCancels),
                         [](const testing::TestParamInfo<CancelCase>& info) { return info.param.name; });

// ---- A new recognition while one is under way

// The new recognition is served promptly: the one under way gets no more audio and ends with
// what it had, once; the new one gets its own words.
TEST_F(WhisperServiceTest, NewRecognitionEndsTheOneUnderWay) {
  const std::string first = "send a message to my mother tomorrow morning";
  const std::string second = "the weather will be sunny all weekend";
  Samples clipA = silence(0.3), clipB = silence(0.3);
  append(clipA, said(first));
  append(clipA, silence(0.3));
  append(clipB, said(second));
  append(clipB, silence(0.5));

  Passes passes;
  ASSERT_NO_FATAL_FAILURE(makeService(&passes));
  Results a, b;
  Recognition ra = start(*service_, *recognizer_, a);
  feed(*ra.request, clipA, false);
  // A is under way: the worker has begun on its audio.
  ASSERT_TRUE(passes.waitFor([](const Passes::Entry& e) { return e.pass.done; }));
  Recognition rb = start(*service_, *recognizer_, b);
  // A's audio after the new recognition began is not heard.
  feed(*ra.request, said("and also my brother"), false);
  feed(*rb.request, clipB, false);
  rb.request->endAudio();
  ASSERT_TRUE(a.waitForEnd());
  ASSERT_TRUE(b.waitForEnd());
  ra.request->endAudio();

  // What A was told, and the passes, for a failure's message.
  std::string told;
  for (const auto& e : a.events()) {
    if (e.result) told += std::string("\n  ") + (e.result->isFinal ? "final: " : "partial: ") + e.result->formattedString;
  }
  for (const auto& e : passes.entries()) {
    if (!e.pass.done) continue;
    told += "\n  pass of kind " + std::to_string(static_cast<int>(e.pass.kind)) + " over " + std::to_string(e.pass.start) +
            " s to " + std::to_string(e.pass.end) + " s" + (e.pass.cancelled ? ", cancelled" : "");
  }
  // whisper-tiny hears "tomorrow morning" as "to my Lord" at times: the bound is the words'
  // being there, not the model's accuracy.
  EXPECT_LE(errorRate(first, a.finalText()), 0.4) << a.finalText() << told;
  EXPECT_LE(errorRate(second, b.finalText()), 0.4) << b.finalText();
  EXPECT_EQ(a.finals(), 1);
  EXPECT_EQ(a.partialsAfterEnd(), 0);
  EXPECT_EQ(b.finals(), 1);
  // A ended before B was decoded.
  EXPECT_LE(a.end()->at, b.end()->at);
}

// ---- Holds in which nothing is said

struct QuietCase {
  const char* name;
  const char* kind;  // noisePcm()'s, or "silence"
  double seconds;
  double volume;
};

void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }

class WhisperQuietTest : public WhisperServiceTest, public testing::WithParamInterface<QuietCase> {};

// A hold in which nobody speaks ends in an empty final result: not the "Thank you." or "you"
// a model writes for silence, nor an annotation of the noise. Prints what the release waited
// for.
TEST_P(WhisperQuietTest, FinalTextIsEmpty) {
  const QuietCase& c = GetParam();
  Passes passes;
  ASSERT_NO_FATAL_FAILURE(makeService(&passes));
  Samples clip = std::string_view(c.kind) == "silence" ? silence(c.seconds)
                                                        : fromPcm(testing_support::noisePcm(c.kind, c.seconds, c.volume));
  ASSERT_FALSE(clip.empty()) << "sox did not make the noise";
  addRoomNoise(clip, 5);

  Results results;
  Recognition r = start(*service_, *recognizer_, results);
  feed(*r.request, clip, false);
  const Clock::time_point released = Clock::now();
  r.request->endAudio();
  ASSERT_TRUE(results.waitForEnd());
  EXPECT_EQ(results.finalText(), "");
  EXPECT_EQ(results.finals(), 1);
  int decoderPasses = 0;
  for (const auto& e : passes.entries())
    if (e.pass.done && e.pass.kind != WhisperPass::Kind::kPartial) decoderPasses += e.pass.decoderPasses;
  std::printf("[measure] %s: %d decoding passes for the final; release -> final %.0f ms\n", c.name, decoderPasses,
              1000 * secondsBetween(released, results.end()->at));
}

const QuietCase kQuiet[] = {
    {"Silence", "silence", 3, 0},
    {"PinkNoise", "pinknoise", 4, 0.05},
    {"LoudPinkNoise", "pinknoise", 4, 0.3},
    {"Cough", "cough", 2, 0.8},
};
INSTANTIATE_TEST_SUITE_P(Sounds, WhisperQuietTest, testing::ValuesIn(kQuiet),
                         [](const testing::TestParamInfo<QuietCase>& info) { return info.param.name; });

// ---- The model's folder

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "murmurvane-whisper-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct FolderCase {
  const char* name;
  // model.safetensors keeps this many of its bytes; 0: all of them.
  double keptFraction;
  std::uintmax_t keptBytes;
  bool loadAtOnce;
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class WhisperFolderTest : public WhisperServiceTest, public testing::WithParamInterface<FolderCase> {};

// A copy of whisper-tiny's folder, its weights whole or cut short, as the core meets it: the
// recognizer loads (isLoading() until whenLoaded() calls back, at once or at the first
// recognition), then it serves, or it tells it cannot: isAvailable() false, and every
// recognition ends in an error that names the model.
TEST_P(WhisperFolderTest, LoadsOrTellsWhyNot) {
  const FolderCase& c = GetParam();
  TempDir dir;
  const fs::path folder = dir.path() / "whisper-tiny";
  fs::create_directories(folder);
  for (const auto& entry : fs::directory_iterator(folder_)) {
    const fs::path to = folder / entry.path().filename();
    if (entry.path().filename() != "model.safetensors") {
      fs::copy_file(fs::canonical(entry.path()), to);
      continue;
    }
    const auto size = fs::file_size(fs::canonical(entry.path()));
    std::uintmax_t keep = c.keptBytes ? c.keptBytes : static_cast<std::uintmax_t>(c.keptFraction * static_cast<double>(size));
    if (c.keptFraction == 0 && c.keptBytes == 0) keep = size;
    std::ifstream in(fs::canonical(entry.path()), std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::uintmax_t left = keep; left > 0;) {
      const auto n = static_cast<std::streamsize>(std::min<std::uintmax_t>(left, block.size()));
      in.read(block.data(), n);
      out.write(block.data(), n);
      left -= static_cast<std::uintmax_t>(n);
    }
  }
  const bool intact = c.keptFraction == 0 && c.keptBytes == 0;

  WhisperServiceOptions options = tinyOptions(folder, nullptr);
  options.loadAtOnce = c.loadAtOnce;
  auto service = makeWhisperSpeechService(std::move(options));
  auto recognizer = service->recognizer("en-US");
  ASSERT_TRUE(recognizer);
  // As the core asks before it starts: a recognizer still loading keeps the audio of a
  // recognition started meanwhile, and tells when it is done.
  std::atomic<bool> loaded{false};
  const bool wasLoading = recognizer->isLoading();
  if (wasLoading) recognizer->whenLoaded([&loaded] { loaded = true; });
  if (c.loadAtOnce) {
    waitLoaded(*recognizer);
  }
  Results results;
  Samples clip = silence(0.3);
  append(clip, said("what time is it"));
  append(clip, silence(0.5));
  Recognition r = start(*service, *recognizer, results);
  feed(*r.request, clip, false);
  r.request->endAudio();
  ASSERT_TRUE(results.waitForEnd());
  waitLoaded(*recognizer);
  if (wasLoading) {
    EXPECT_TRUE(loaded);
  }
  EXPECT_FALSE(recognizer->isLoading());

  if (intact) {
    EXPECT_TRUE(recognizer->isAvailable());
    EXPECT_LE(errorRate("what time is it", results.finalText()), 0.3) << results.finalText();
    return;
  }
  EXPECT_FALSE(recognizer->isAvailable());
  auto end = results.end();
  ASSERT_TRUE(end);
  ASSERT_TRUE(end->error) << "a result from a damaged model: " << results.finalText();
  EXPECT_FALSE(end->result);
  EXPECT_NE(end->error->description.find("openai/whisper-tiny"), std::string::npos) << end->error->description;
  EXPECT_NE(end->error->description.find("model.safetensors"), std::string::npos) << end->error->description;
  // The next recognition is told at once, without a load.
  Results again;
  Recognition r2 = start(*service, *recognizer, again);
  ASSERT_TRUE(again.waitForEnd());
  EXPECT_TRUE(again.end()->error);
  EXPECT_EQ(results.events().size(), 1u);
}

const FolderCase kFolders[] = {
    {"Intact", 0, 0, false},
    {"IntactLoadedAtOnce", 0, 0, true},
    {"HalfTheWeights", 0.5, 0, false},
    {"HalfTheWeightsLoadedAtOnce", 0.5, 0, true},
    {"HeaderCutShort", 0, 1000, false},
};
INSTANTIATE_TEST_SUITE_P(Folders, WhisperFolderTest, testing::ValuesIn(kFolders),
                         [](const testing::TestParamInfo<FolderCase>& info) { return info.param.name; });

// ---- The service destroyed under a recognition

enum class Moment { kLoading, kClosedPass, kPartialPass };

struct DestroyCase {
  const char* name;
  Moment moment;
};

void PrintTo(const DestroyCase& c, std::ostream* os) { *os << c.name; }

class WhisperDestroyTest : public WhisperServiceTest, public testing::WithParamInterface<DestroyCase> {};

// The service (and its recognizer) destroyed while a recognition runs: once it is gone nothing
// of the test's is called, neither the handler nor the pass hook, which live on the heap so that
// AddressSanitizer sees a thread that still touches them; the task and request the core still
// holds stay harmless.
TEST_P(WhisperDestroyTest, NothingCalledAfterward) {
  const Moment moment = GetParam().moment;
  auto results = std::make_unique<Results>();
  auto passes = std::make_unique<Passes>();
  WhisperServiceOptions options = tinyOptions(folder_, passes.get());
  options.loadAtOnce = moment != Moment::kLoading;
  auto service = makeWhisperSpeechService(std::move(options));
  auto recognizer = service->recognizer("en-US");
  ASSERT_TRUE(recognizer);
  if (moment != Moment::kLoading) waitLoaded(*recognizer);
  Samples clip = silence(0.3);
  append(clip, said("please open the door and turn on the light"));
  append(clip, silence(1.0));
  append(clip, said("then close the window in the kitchen and the one in the hall"));
  addRoomNoise(clip, 6);

  Recognition r = start(*service, *recognizer, *results);
  feed(*r.request, clip, false);
  if (moment != Moment::kLoading) {
    const WhisperPass::Kind kind = moment == Moment::kClosedPass ? WhisperPass::Kind::kClosed : WhisperPass::Kind::kPartial;
    ASSERT_TRUE(passes->waitFor([kind](const Passes::Entry& e) { return !e.pass.done && e.pass.kind == kind; }));
  }
  recognizer.reset();
  service.reset();
  results->close();
  EXPECT_EQ(results->callsAfterClose(), 0);
  results.reset();
  passes.reset();
  // A thread still at work would touch them now.
  std::this_thread::sleep_for(500ms);
  feed(*r.request, clip, false);
  r.request->endAudio();
  r.task->finish();
  r.task->cancel();
}

const DestroyCase kDestroys[] = {
    {"WhileLoading", Moment::kLoading},
    {"DuringClosedSegment", Moment::kClosedPass},
    {"DuringPartialPass", Moment::kPartialPass},
};
INSTANTIATE_TEST_SUITE_P(Moments, WhisperDestroyTest, testing::ValuesIn(kDestroys),
                         [](const testing::TestParamInfo<DestroyCase>& info) { return info.param.name; });

}  // namespace
}  // namespace mv::linux_platform
