#include "platform/speech/pocketsphinx_recognizer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "wav_file.h"

namespace mv::linux_platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::readWav;
using testing_support::Wav;
using testing_support::wordErrors;
using testing_support::words;

// A temporary folder for the test's audio and model folders.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/murmurvane-speech-XXXXXX";
    if (::mkdtemp(pattern)) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Speaks `text` with a flite voice into a 16 kHz WAV file.
std::optional<Wav> speak(const TempDir& dir, const std::string& voice, const std::string& text,
                         const std::string& soxEffects = "") {
  static int serial = 0;
  fs::path spoken = dir.path() / ("phrase" + std::to_string(++serial) + ".wav");
  std::string command = std::string(MURMURVANE_FLITE) + " -voice " + voice + " -t '" + text + "' -o " + spoken.string();
  if (std::system(command.c_str()) != 0) return std::nullopt;
  if (!soxEffects.empty()) {
    fs::path converted = dir.path() / ("converted" + std::to_string(serial) + ".wav");
    command = std::string(MURMURVANE_SOX) + " " + spoken.string() + " " + soxEffects + " " + converted.string();
    if (std::system(command.c_str()) != 0) return std::nullopt;
    spoken = converted;
  }
  return readWav(spoken.string());
}

// What one recognition's handler received, in order.
class Results {
 public:
  struct Event {
    std::optional<RecognitionResult> result;
    std::optional<RecognitionError> error;
  };

  RecognitionHandler handler() {
    return [this](std::optional<RecognitionResult> result, std::optional<RecognitionError> error) {
      std::lock_guard lock(m_);
      events_.push_back({std::move(result), std::move(error)});
      cv_.notify_all();
    };
  }

  // Waits for a final result or an error.
  bool waitForEnd(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return endedLocked(); });
  }
  bool waitForPartial(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] {
      return std::any_of(events_.begin(), events_.end(), [](const Event& e) { return e.result && !e.result->isFinal; });
    });
  }

  std::vector<Event> events() {
    std::lock_guard lock(m_);
    return events_;
  }
  std::string finalText() {
    std::lock_guard lock(m_);
    for (const Event& e : events_) {
      if (e.result && e.result->isFinal) return e.result->formattedString;
    }
    return "<no final>";
  }
  std::string errorText() {
    std::lock_guard lock(m_);
    for (const Event& e : events_) {
      if (e.error) return e.error->description;
    }
    return {};
  }

 private:
  bool endedLocked() const {
    return std::any_of(events_.begin(), events_.end(),
                       [](const Event& e) { return e.error || (e.result && e.result->isFinal); });
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Appends frames [from, to) of the recording in buffers of 1024 frames, as the audio thread does.
void feed(RecognitionRequest& request, const Wav& wav, size_t from = 0, size_t to = SIZE_MAX,
          std::chrono::microseconds pause = 0us) {
  to = std::min(to, wav.frames());
  std::vector<const float*> channels(wav.channels);
  for (size_t at = from; at < to; at += 1024) {
    for (uint32_t c = 0; c < wav.channels; ++c) channels[c] = wav.samples[c].data() + at;
    AudioBuffer buffer;
    buffer.floatChannelData = channels.data();
    buffer.channelCount = wav.channels;
    buffer.frameLength = static_cast<uint32_t>(std::min<size_t>(1024, to - at));
    buffer.format = AudioFormat{wav.sampleRate, wav.channels};
    request.append(buffer);
    if (pause > 0us) std::this_thread::sleep_for(pause);
  }
}

PocketsphinxOptions systemModelsOnly(const TempDir& dir) {
  PocketsphinxOptions options;
  options.userModelDir = dir.path() / "no-user-models";
  options.currentLocale = [] { return std::string("en_US.UTF-8"); };
  options.probeProgram = MURMURVANE_MODEL_PROBE;
  // The decoder is ready by the time a test has spoken its phrase, as in an agent that has run
  // a while.
  options.decoderOnFirstUse = false;
  return options;
}

// Runs one whole recording and returns the final text.
std::string recognize(SpeechService& service, SpeechRecognizer& recognizer, const Wav& wav, bool formatted = false) {
  auto request = service.makeRequest();
  request->setAddsPunctuation(formatted);
  Results results;
  auto task = recognizer.recognitionTask(request, results.handler());
  feed(*request, wav);
  request->endAudio();
  if (!results.waitForEnd()) return "<timed out>";
  return results.errorText().empty() ? results.finalText() : "<error " + results.errorText() + ">";
}

double errorRate(const std::vector<std::pair<std::string, std::string>>& referenceAndHypothesis) {
  size_t errors = 0, total = 0;
  for (const auto& [reference, hypothesis] : referenceAndHypothesis) {
    errors += wordErrors(words(reference), words(hypothesis));
    total += words(reference).size();
  }
  return total ? static_cast<double>(errors) / static_cast<double>(total) : 0;
}

const std::vector<std::string> kPhrases = {
    "please open the door and turn on the light",
    "the quick brown fox jumps over the lazy dog",
    "what time is it",
    "send a message to my mother tomorrow morning",
};

class PocketsphinxVoiceTest : public testing::TestWithParam<const char*> {};

// The words arrive: a few errors per phrase are allowed, not exact text. The en-us model
// recognises these voices well, so a rate above 0.4 means audio is lost, mangled or misordered
// on its way to the decoder.
TEST_P(PocketsphinxVoiceTest, RecognisesSynthesisedSpeech) {
  TempDir dir;
  auto service = makePocketsphinxSpeechService(systemModelsOnly(dir));
  auto recognizer = service->recognizer("en-US");
  ASSERT_TRUE(recognizer);
  ASSERT_TRUE(recognizer->isAvailable());
  EXPECT_TRUE(recognizer->supportsOnDeviceRecognition());
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& phrase : kPhrases) {
    auto wav = speak(dir, GetParam(), phrase);
    ASSERT_TRUE(wav);
    pairs.emplace_back(phrase, recognize(*service, *recognizer, *wav));
  }
  std::string transcript;
  for (const auto& [reference, hypothesis] : pairs) transcript += "\n  " + reference + " -> " + hypothesis;
  EXPECT_LE(errorRate(pairs), 0.4) << transcript;
}

INSTANTIATE_TEST_SUITE_P(FliteVoices, PocketsphinxVoiceTest, testing::Values("awb", "rms", "slt"));

// Plain speech is heard as its words, also where they sound like the words of a spoken mark:
// the marks' model makes the marks easy to hear, not "mark", "line" or "new" in any sentence
// (it did so while it was read without the decoder's language weight: "we need mark coffee").
TEST(PocketsphinxMarksModelTest, PlainSpeechGetsNoMarkWords) {
  TempDir dir;
  auto service = makePocketsphinxSpeechService(systemModelsOnly(dir));
  auto recognizer = service->recognizer("en-US");
  ASSERT_TRUE(recognizer && recognizer->isAvailable());
  std::set<std::string> markWords;
  for (const auto& phrase : spokenMarkPhrases()) {
    for (std::string_view word : phrase)
      if (!word.empty()) markWords.emplace(word);
  }
  for (const std::string phrase :
       {"we need more coffee", "we should plant more trees in the park", "i am looking forward to seeing you"}) {
    auto wav = speak(dir, "slt", phrase);
    ASSERT_TRUE(wav);
    const std::string heard = recognize(*service, *recognizer, *wav);
    const auto said = words(phrase);
    for (const std::string& word : words(heard)) {
      if (markWords.count(word) && std::find(said.begin(), said.end(), word) == said.end())
        ADD_FAILURE() << "\"" << phrase << "\" heard as \"" << heard << "\"";
    }
  }
}

struct FormatCase {
  const char* name;
  std::string effects;  // sox effects applied to flite's 16 kHz mono output
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class PocketsphinxInputFormatTest : public testing::TestWithParam<FormatCase> {};

// An engine that cannot deliver 16 kHz mono still gets recognised: the request mixes the
// channels down and resamples.
TEST_P(PocketsphinxInputFormatTest, ConvertsOtherRatesAndChannels) {
  TempDir dir;
  auto service = makePocketsphinxSpeechService(systemModelsOnly(dir));
  auto recognizer = service->recognizer("en-US");
  ASSERT_TRUE(recognizer && recognizer->isAvailable());
  const std::string phrase = "please open the door and turn on the light";
  auto wav = speak(dir, "slt", phrase, GetParam().effects);
  ASSERT_TRUE(wav);
  std::string text = recognize(*service, *recognizer, *wav);
  EXPECT_LE(errorRate({{phrase, text}}), 0.4) << text;
}

INSTANTIATE_TEST_SUITE_P(Formats, PocketsphinxInputFormatTest,
                         testing::Values(FormatCase{"Stereo48k", "-r 48000 -c 2"},
                                         FormatCase{"Mono44k", "-r 44100 -c 1"},
                                         FormatCase{"Mono22k", "-r 22050 -c 1"}),
                         [](const testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

class PocketsphinxTaskTest : public testing::Test {
 protected:
  void SetUp() override {
    service_ = makePocketsphinxSpeechService(systemModelsOnly(dir_));
    recognizer_ = service_->recognizer("en-US");
    ASSERT_TRUE(recognizer_ && recognizer_->isAvailable());
    auto wav = speak(dir_, "rms", "send a message to my mother tomorrow morning");
    ASSERT_TRUE(wav);
    wav_ = std::move(*wav);
  }

  TempDir dir_;
  std::unique_ptr<SpeechService> service_;
  std::shared_ptr<SpeechRecognizer> recognizer_;
  Wav wav_;
};

// Partial results come while the audio does, each one different from the one before, and
// exactly one final after the end of the audio, last.
TEST_F(PocketsphinxTaskTest, PartialsAsTheTextChangesThenOneFinal) {
  auto request = service_->makeRequest();
  request->setShouldReportPartialResults(true);
  Results results;
  auto task = recognizer_->recognitionTask(request, results.handler());
  feed(*request, wav_, 0, wav_.frames() / 2, 2ms);
  ASSERT_TRUE(results.waitForPartial());
  feed(*request, wav_, wav_.frames() / 2, SIZE_MAX, 2ms);
  request->endAudio();
  ASSERT_TRUE(results.waitForEnd());
  std::this_thread::sleep_for(200ms);  // nothing may follow the final

  auto events = results.events();
  ASSERT_GE(events.size(), 2u);
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    ASSERT_TRUE(events[i].result);
    EXPECT_FALSE(events[i].result->isFinal);
    if (i > 0) {
      EXPECT_NE(events[i].result->formattedString, events[i - 1].result->formattedString);
    }
  }
  ASSERT_TRUE(events.back().result);
  EXPECT_TRUE(events.back().result->isFinal);
  EXPECT_FALSE(events.back().error);
}

TEST_F(PocketsphinxTaskTest, NoPartialsWhenNotAsked) {
  auto request = service_->makeRequest();
  request->setShouldReportPartialResults(false);
  Results results;
  auto task = recognizer_->recognitionTask(request, results.handler());
  feed(*request, wav_, 0, SIZE_MAX, 2ms);
  request->endAudio();
  ASSERT_TRUE(results.waitForEnd());
  EXPECT_EQ(results.events().size(), 1u);
}

// Audio appended before the task exists (the engine starts first) is recognised too, and
// finish() ends the audio as endAudio() would.
TEST_F(PocketsphinxTaskTest, FinishLetsTheFinalComeWithAudioFromBeforeTheTask) {
  auto request = service_->makeRequest();
  feed(*request, wav_);
  Results results;
  auto task = recognizer_->recognitionTask(request, results.handler());
  task->finish();
  ASSERT_TRUE(results.waitForEnd());
  EXPECT_LE(errorRate({{"send a message to my mother tomorrow morning", results.finalText()}}), 0.4)
      << results.finalText();
}

// After cancel() returns the handler is not called again, whatever audio follows; the shared
// decoder then serves the next recognition.
TEST_F(PocketsphinxTaskTest, CancelEndsResultsAndFreesTheDecoder) {
  auto request = service_->makeRequest();
  Results cancelled;
  auto task = recognizer_->recognitionTask(request, cancelled.handler());
  feed(*request, wav_, 0, wav_.frames() / 2, 2ms);
  ASSERT_TRUE(cancelled.waitForPartial());
  task->cancel();
  const size_t seen = cancelled.events().size();
  feed(*request, wav_, wav_.frames() / 2);
  request->endAudio();

  EXPECT_EQ(recognize(*service_, *recognizer_, wav_).empty(), false);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cancelled.events().size(), seen);
}

// One recognition at a time: a new one while an older one still waits for audio ends the
// older one with what it has, and both get their final.
TEST_F(PocketsphinxTaskTest, ANewRecognitionEndsOneLeftOpen) {
  auto first = service_->makeRequest();
  Results firstResults;
  auto firstTask = recognizer_->recognitionTask(first, firstResults.handler());
  feed(*first, wav_);
  // No endAudio, finish or cancel for the first.
  std::string second = recognize(*service_, *recognizer_, wav_);
  ASSERT_TRUE(firstResults.waitForEnd());
  EXPECT_LE(errorRate({{"send a message to my mother tomorrow morning", firstResults.finalText()}}), 0.4);
  EXPECT_LE(errorRate({{"send a message to my mother tomorrow morning", second}}), 0.4);
}

// Formatting capitalises the first letter (pocketsphinx gives lower case and no punctuation);
// without it the model's text is passed on as it is.
TEST_F(PocketsphinxTaskTest, FormattingCapitalisesOnly) {
  std::string plain = recognize(*service_, *recognizer_, wav_, false);
  std::string formatted = recognize(*service_, *recognizer_, wav_, true);
  ASSERT_FALSE(plain.empty());
  EXPECT_TRUE(std::islower(static_cast<unsigned char>(plain[0]))) << plain;
  EXPECT_TRUE(std::isupper(static_cast<unsigned char>(formatted[0]))) << formatted;
  EXPECT_EQ(formatted.find_first_of(".,!?"), std::string::npos) << formatted;
}

// Marks the language model lacks are heard too: the recognizer teaches them to its decoder. The
// partials are formatted as the final is, so what the HUD shows while the user speaks is what
// arrives.
TEST_F(PocketsphinxTaskTest, DictatedMarksArriveInPartialsAndFinal) {
  auto wav = speak(dir_, "rms", "wait for it ellipsis then semicolon");
  ASSERT_TRUE(wav);
  // Audio fed while the decoder is still being made would reach it in one piece, with no
  // partial on the way.
  for (int i = 0; i < 300 && recognizer_->isLoading(); ++i) std::this_thread::sleep_for(100ms);
  auto request = service_->makeRequest();
  request->setShouldReportPartialResults(true);
  request->setAddsPunctuation(true);
  Results results;
  auto task = recognizer_->recognitionTask(request, results.handler());
  feed(*request, *wav, 0, SIZE_MAX, 40ms);  // near the pace of speech, for partials to come
  request->endAudio();
  ASSERT_TRUE(results.waitForEnd());
  std::string formatted = results.finalText();
  EXPECT_NE(formatted.find("..."), std::string::npos) << formatted;
  EXPECT_NE(formatted.find(';'), std::string::npos) << formatted;
  bool markInAPartial = false;
  for (const auto& e : results.events()) {
    if (!e.result || e.result->isFinal) continue;
    const std::string& partial = e.result->formattedString;
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(partial[0]))) << partial;
    EXPECT_EQ(partial.find("ellipsis"), std::string::npos) << partial;
    markInAPartial = markInAPartial || partial.find("...") != std::string::npos;
  }
  EXPECT_TRUE(markInAPartial);
}

// A dictation of several sentences, with a pause after each, as the decoder parts it into
// utterances at the pauses: every word arrives, in order, formatted as one text (a period in
// one sentence capitalises the next).
TEST_F(PocketsphinxTaskTest, SentencesPartedByPausesArriveAsOneText) {
  const std::vector<std::string> sentences = {"thanks for the update period", "please open the door and turn on the light",
                                              "send a message to my mother tomorrow morning",
                                              "the quick brown fox jumps over the lazy dog"};
  Wav all;
  all.sampleRate = 16000;
  all.channels = 1;
  all.samples.assign(1, {});
  for (const std::string& sentence : sentences) {
    auto wav = speak(dir_, "slt", sentence, "-r 16000 -c 1");
    ASSERT_TRUE(wav);
    all.samples[0].insert(all.samples[0].end(), wav->samples[0].begin(), wav->samples[0].end());
    all.samples[0].insert(all.samples[0].end(), 16000, 0.0f);  // a second's pause
  }
  std::string text = recognize(*service_, *recognizer_, all, true);
  std::string reference = "Thanks for the update. Please open the door and turn on the light send a message to my mother "
                          "tomorrow morning the quick brown fox jumps over the lazy dog";
  EXPECT_LE(errorRate({{reference, text}}), 0.2) << text;
  EXPECT_EQ(text.rfind("Thanks for the update. Please", 0), 0u) << text;
}

// The program quits mid-dictation: the recognizer and the service go while the decoder is at
// work on a recognition that still waits for audio. Nothing crashes, its handler is not called
// again, and the task and request may still be used.
TEST_F(PocketsphinxTaskTest, ServiceGoesDuringARecognition) {
  auto request = service_->makeRequest();
  Results results;
  auto task = recognizer_->recognitionTask(request, results.handler());
  feed(*request, wav_, 0, wav_.frames() / 2, 1ms);
  ASSERT_TRUE(results.waitForPartial()) << "the decoder is not at work";
  recognizer_.reset();
  service_.reset();
  // The worker's thread may still be at work, but its handlers are done with.
  const size_t delivered = results.events().size();
  feed(*request, wav_, wav_.frames() / 2);
  request->endAudio();
  // Time for the rest to be decoded and the final to come, had the recognition gone on.
  EXPECT_FALSE(results.waitForEnd(3s));
  EXPECT_EQ(results.events().size(), delivered) << "a handler was called after the service went";
  task->finish();
  task->cancel();
  for (const auto& e : results.events()) EXPECT_FALSE(e.result && e.result->isFinal);
}

// The threads of this process. ThreadSanitizer starts one of its own with the first thread: a
// thread is started here first, so that it is among them from the first count on.
size_t threadCount() {
  [[maybe_unused]] static const bool started = (std::thread([] {}).join(), true);
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// True while this process has a child, running or not yet reaped.
bool hasChild() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// The program quits while the model loads: in its probe, or, without one, in the library's own
// load. The service goes without waiting for the load, and leaves nothing behind: the probe is
// killed and reaped before the service has gone, and the worker's thread, which the library
// holds up, ends on its own once it returns, having freed the decoder (which LeakSanitizer
// checks in the asan stage).
TEST(PocketsphinxLoadTest, ServiceGoesWhileTheModelLoads) {
  TempDir dir;
  for (bool probe : {true, false}) {
    SCOPED_TRACE(probe ? "in the probe" : "in the library");
    const size_t threads = threadCount();
    PocketsphinxOptions options = systemModelsOnly(dir);
    options.probeModels = probe;
    auto service = makePocketsphinxSpeechService(options);
    if (probe) {
      for (int i = 0; i < 1000 && !hasChild(); ++i) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(hasChild()) << "no probe started";
    } else {
      std::this_thread::sleep_for(200ms);  // into the load, which takes about half a second
    }
    service.reset();
    EXPECT_FALSE(hasChild()) << "the probe outlived the service";
    for (int i = 0; i < 3000 && threadCount() > threads; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_LE(threadCount(), threads) << "the worker's thread did not end";
  }
}

// The decoder's segments give each word the silence around it; fillers and gaps are silence,
// and a path that does not spell the hypothesis gives no pauses rather than wrong ones.
// An idle service holds no decoder: it is made for the first recognition, whose audio waits
// for it, and freed again after the idle limit; the next recognition makes it anew.
TEST(PocketsphinxLoadTest, TheDecoderIsMadeOnFirstUseAndFreedWhenIdle) {
  TempDir dir;
  PocketsphinxOptions options = systemModelsOnly(dir);
  options.decoderOnFirstUse = true;
  options.freeDecoderAfter = 1s;
  auto service = makePocketsphinxSpeechService(options);
  auto recognizer = service->recognizer("en-US");
  ASSERT_TRUE(recognizer);
  auto wav = speak(dir, "slt", "what time is it");
  ASSERT_TRUE(wav);
  std::this_thread::sleep_for(500ms);  // the probe has long ended: only the decoder is left
  EXPECT_TRUE(recognizer->isAvailable());
  EXPECT_TRUE(recognizer->isLoading());
  for (int round = 0; round < 2; ++round) {
    std::string text = recognize(*service, *recognizer, *wav);
    EXPECT_LE(errorRate({{"what time is it", text}}), 0.25) << text;
    EXPECT_FALSE(recognizer->isLoading());
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(recognizer->isLoading()) << "the decoder was not freed after the idle limit";
  }
}

TEST(PocketsphinxSegmentsTest, GiveEachWordItsPauses) {
  const std::vector<DecodedSegment> segments = {
      {"<s>", 0, 9}, {"the", 10, 19}, {"<sil>", 20, 59}, {"period(2)", 60, 79}, {"[NOISE]", 80, 89},
      {"of", 120, 129}, {"</s>", 130, 139}};
  std::vector<SpokenWord> words = spokenWords("the period of", segments, 0.01);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[1].text, "period");
  EXPECT_DOUBLE_EQ(*words[0].pauseBefore, 0.10);
  EXPECT_DOUBLE_EQ(*words[1].pauseBefore, 0.40);
  EXPECT_DOUBLE_EQ(*words[1].pauseAfter, 0.40);
  EXPECT_DOUBLE_EQ(*words[2].pauseAfter, 0.10);
  EXPECT_EQ(formatSpoken(words), "The. Of") << "paused on both sides, a mark despite its neighbours";

  for (const char* other : {"the period", "the period of it", "a period of"}) {
    std::vector<SpokenWord> plain = spokenWords(other, segments, 0.01);
    ASSERT_FALSE(plain.empty()) << other;
    EXPECT_FALSE(plain[0].pauseBefore.has_value()) << other;
  }
  EXPECT_TRUE(spokenWords("", {}, 0.01).empty());
}

// English goes through formatSpoken() (its own table test); other languages only get a capital.
TEST(PocketsphinxFormatTest, FormatsEnglishAndCapitalisesOtherLanguages) {
  struct Case {
    const char* text;
    const char* locale;
    const char* formatted;
  };
  const Case cases[] = {
      {"what time is it", "en-US", "What time is it"},
      {"i think i'm late and i'll call", "en-US", "I think I'm late and I'll call"},
      {"it is in ice", "en-GB", "It is in ice"},
      {"where am i", "en_US", "Where am I"},
      {"thirty two people comma i think", "en-US", "32 people, I think"},
      {"i bambini", "it-IT", "I bambini"},
      {"dove sono i bambini", "it-IT", "Dove sono i bambini"},
      {"\xC3\xA9t\xC3\xA9 chaud", "fr-FR", "\xC3\xA9t\xC3\xA9 chaud"},  // left as the model spells it
      {"", "en-US", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(formatRecognizedText(c.text, c.locale), c.formatted) << c.text;
}

// The en-us language model decides whether a mark phrase is a mark or words of the sentence,
// where no determiner or "of" already does.
TEST(PocketsphinxFormatTest, TheLanguageModelTellsMarksFromWords) {
  WordOdds odds = readLanguageModel(fs::path(MURMURVANE_POCKETSPHINX_MODELDIR) / "en-us/en-us.lm.bin");
  ASSERT_TRUE(odds);
  struct Case {
    const char* heard;
    const char* typed;
  };
  const Case cases[] = {
      {"send it to me period thanks", "Send it to me. Thanks"},
      {"thanks for the update comma i will call you tomorrow period", "Thanks for the update, I will call you tomorrow."},
      {"dear john colon the meeting is at nine", "Dear John: the meeting is at nine"},
      {"we need three things colon milk eggs and bread", "We need three things: milk eggs and bread"},
      {"hello comma how are you question mark", "Hello, how are you?"},
      {"first item new line second item", "First item\nsecond item"},
      {"best regards new paragraph john", "Best regards\n\nJohn"},
      {"that was amazing exclamation mark", "That was amazing!"},
      {"she said open quote hello close quote", "She said \"hello\""},
      {"i am tired semicolon let us go home", "I am tired; let us go home"},
      {"wait for it ellipsis", "Wait for it..."},
      {"a well hyphen known fact", "A well-known fact"},
      {"we need a follow up meeting next week period", "We need a follow up meeting next week."},
      // The same phrases as words.
      {"it was a long period", "It was a long period"},
      {"put a comma after the name", "Put a comma after the name"},
      {"this is a comma", "This is a comma"},
      {"there is a question mark over the plan", "There is a question mark over the plan"},
      {"we launched a new line of products", "We launched a new line of products"},
      {"he came to a full stop", "He came to a full stop"},
      {"the dash was long", "The dash was long"},
      {"we agreed on the trial period", "We agreed on the trial period"},
  };
  for (const Case& c : cases) {
    std::vector<SpokenWord> words = spokenWords(c.heard, {}, 0.01);
    EXPECT_EQ(formatSpoken(words, odds), c.typed) << c.heard;
  }
}

// A name the formatter capitalises is one the recognizer can hear: in the dictionary, and known
// to the language model.
TEST(PocketsphinxFormatTest, EveryShippedNameIsAWordOfTheModel) {
  const fs::path model = fs::path(MURMURVANE_POCKETSPHINX_MODELDIR) / "en-us";
  WordOdds odds = readLanguageModel(model / "en-us.lm.bin");
  ASSERT_TRUE(odds);
  std::ifstream dict(model / "cmudict-en-us.dict");
  ASSERT_TRUE(dict);
  std::set<std::string> known;
  for (std::string line; std::getline(dict, line);) known.insert(line.substr(0, line.find(' ')));
  auto names = englishProperNouns();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (std::string_view name : names) {
    std::istringstream words{std::string(name)};
    for (std::string word; words >> word;) {
      EXPECT_TRUE(known.count(word)) << word << " of " << name << " is not in the dictionary";
      EXPECT_GT(odds({}, word), kUnknownWordOdds) << word << " of " << name << " is not in the language model";
    }
  }
}

TEST(PocketsphinxLocaleTest, CanonicalIdentifiers) {
  const std::pair<const char*, const char*> cases[] = {
      {"en-us", "en-US"}, {"en_US", "en-US"}, {"EN_us.UTF-8", "en-US"}, {"de_DE@euro", "de-DE"},
      {"fr", "fr"},       {"zh-hans-cn", "zh-Hans-CN"}, {"es-419", "es-419"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(canonicalLocaleIdentifier(in), out) << in;
}

TEST(PocketsphinxLocaleTest, SupportedLocalesAreTheInstalledModels) {
  TempDir dir;
  auto service = makePocketsphinxSpeechService(systemModelsOnly(dir));
  EXPECT_EQ(service->supportedLocales(), std::vector<std::string>{"en-US"});
  for (const char* id : {"en-US", "en_US", "en-us", "EN_us"}) EXPECT_TRUE(service->recognizer(id)) << id;
  for (const char* id : {"de-DE", "en-GB", "en", ""}) EXPECT_FALSE(service->recognizer(id)) << id;
}

TEST(PocketsphinxSettingsTest, CheckNamesWhatIsWrong) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    const char* says;  // a piece of the message; empty: accepted
  };
  const Case cases[] = {
      {{}, ""},
      {{{"-lw", "8"}, {"-maxhmmpf", "10000"}, {"-remove_noise", "NO"}, {"-beam", "1e-40"}}, ""},
      {{{"-lw", "8"}, {"-loudness", "3"}}, "-loudness is not one of the decoder's settings"},
      {{{"lw", "8"}}, "lw is not one"},
      {{{"-maxhmmpf", "many"}}, "-maxhmmpf needs a whole number, not \"many\""},
      {{{"-maxhmmpf", "2.5"}}, "whole number"},
      {{{"-lw", ""}}, "-lw needs a number"},
      {{{"-lw", "8x"}}, "-lw needs a number"},
      {{{"-remove_noise", "maybe"}}, "-remove_noise needs yes or no"},
  };
  for (const Case& c : cases) {
    const std::string said = checkDecoderSettings(c.settings);
    if (*c.says) {
      EXPECT_NE(said.find(c.says), std::string::npos) << said;
    } else {
      EXPECT_EQ(said, "");
    }
  }
}

// The settings reach the decoder: one it rejects makes the model unusable, and says so when a
// recognition asks for it, without taking the program down.
TEST(PocketsphinxSettingsTest, ARejectedSettingMakesTheModelUnusable) {
  TempDir dir;
  PocketsphinxOptions options = systemModelsOnly(dir);
  options.decoderSettings = {{"-loudness", "3"}};
  auto service = makePocketsphinxSpeechService(options);
  auto recognizer = service->recognizer("en-US");
  ASSERT_TRUE(recognizer);
  for (int i = 0; i < 600 && recognizer->isLoading(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(recognizer->isAvailable());
  Results results;
  auto request = service->makeRequest();
  auto task = recognizer->recognitionTask(request, results.handler());
  request->endAudio();
  ASSERT_TRUE(results.waitForEnd());
  EXPECT_NE(results.errorText().find("unusable"), std::string::npos) << results.errorText();
}

// A user's model folder: `acoustic` holds the acoustic model, beside it a language model and a
// dictionary. Here the parts are links to the system's English model.
class UserModelTest : public testing::Test {
 protected:
  void SetUp() override { threads_ = threadCount(); }
  // A load that a service left to its thread reads the model folder until it ends: the folder
  // goes only after it.
  void TearDown() override {
    for (int i = 0; i < 3000 && threadCount() > threads_; ++i) std::this_thread::sleep_for(10ms);
  }

  fs::path systemModel() {
    // pocketsphinx's own English model (Debian: pocketsphinx-en-us): a locale folder with the
    // acoustic model in en-us/, the language model and the dictionary.
    fs::path folder = fs::path(MURMURVANE_POCKETSPHINX_MODELDIR) / "en-us";
    return fs::exists(folder / "en-us/mdef") ? folder : fs::path();
  }

  fs::path makeUserModel(const std::string& locale, bool withDictionary = true) {
    fs::path source = systemModel();
    fs::path folder = dir_.path() / "models" / locale;
    fs::create_directories(folder);
    fs::create_directory_symlink(source / "en-us", folder / "acoustic");
    fs::create_symlink(source / "en-us.lm.bin", folder / "language.lm.bin");
    if (withDictionary) fs::create_symlink(source / "cmudict-en-us.dict", folder / "pronunciation.dict");
    return folder;
  }

  PocketsphinxOptions userModelsOnly(std::string locale) {
    PocketsphinxOptions options;
    options.systemModelDir = dir_.path() / "no-system-models";
    options.userModelDir = dir_.path() / "models";
    options.currentLocale = [locale] { return locale; };
    options.probeProgram = MURMURVANE_MODEL_PROBE;
    return options;
  }

  TempDir dir_;
  size_t threads_ = 0;
};

TEST_F(UserModelTest, AUserFolderAddsItsLocale) {
  ASSERT_FALSE(systemModel().empty());
  makeUserModel("en_GB");
  makeUserModel("fr-FR", false);  // incomplete: not offered
  PocketsphinxOptions options = userModelsOnly("en_GB");
  options.systemModelDir.clear();  // the system's models too
  auto service = makePocketsphinxSpeechService(options);
  EXPECT_EQ(service->supportedLocales(), (std::vector<std::string>{"en-GB", "en-US"}));
  auto recognizer = service->recognizer("en-gb");
  ASSERT_TRUE(recognizer);
  ASSERT_TRUE(recognizer->isAvailable());
  EXPECT_FALSE(service->recognizer("fr-FR"));

  auto wav = speak(dir_, "awb", "what time is it");
  ASSERT_TRUE(wav);
  std::string text = recognize(*service, *recognizer, *wav);
  EXPECT_LE(errorRate({{"what time is it", text}}), 0.4) << text;
}

struct DefaultCase {
  const char* currentLocale;
  bool found;
};

// The current locale's model, else one of the same language, else en-US (absent here).
TEST_F(UserModelTest, DefaultRecognizerFollowsTheCurrentLocale) {
  ASSERT_FALSE(systemModel().empty());
  makeUserModel("en-GB");
  for (DefaultCase c : {DefaultCase{"en_GB.UTF-8", true}, DefaultCase{"en_AU", true}, DefaultCase{"de_DE", false},
                        DefaultCase{"C", false}}) {
    PocketsphinxOptions options = userModelsOnly(c.currentLocale);
    options.probeModels = false;
    auto service = makePocketsphinxSpeechService(options);
    EXPECT_EQ(static_cast<bool>(service->defaultRecognizer()), c.found) << c.currentLocale;
  }
}

struct DamageCase {
  const char* name;
  const char* file;     // in the acoustic model
  size_t keepBytes;     // the file is cut to this length,
  const char* content;  // or, when not null, replaced by this
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamagedModelTest : public UserModelTest, public testing::WithParamInterface<DamageCase> {};

// A damaged model makes its locale unavailable and its tasks report an error; the decoder
// library's crash or exit on such files stays in the probe's child.
TEST_P(DamagedModelTest, IsUnavailableNotFatal) {
  ASSERT_FALSE(systemModel().empty());
  fs::path folder = makeUserModel("en-GB");
  fs::remove(folder / "acoustic");
  fs::copy(systemModel() / "en-us", folder / "acoustic");
  fs::path damaged = folder / "acoustic" / GetParam().file;
  if (GetParam().content) {
    fs::remove(damaged);
    std::ofstream(damaged) << GetParam().content;
  } else {
    fs::resize_file(damaged, GetParam().keepBytes);
  }

  auto service = makePocketsphinxSpeechService(userModelsOnly("en_GB"));
  auto recognizer = service->recognizer("en-GB");
  ASSERT_TRUE(recognizer);
  // Asked on the main thread, the answer never waits: while the model loads it is yes, and once
  // the load has failed it is no.
  bool unavailable = false;
  for (int i = 0; i < 600 && !unavailable; ++i) {
    unavailable = !recognizer->isAvailable();
    if (!unavailable) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(unavailable);

  Results results;
  auto request = service->makeRequest();
  auto task = recognizer->recognitionTask(request, results.handler());
  request->endAudio();
  ASSERT_TRUE(results.waitForEnd());
  EXPECT_NE(results.errorText().find("en-GB"), std::string::npos) << results.errorText();
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedModelTest,
                         testing::Values(DamageCase{"TruncatedDefinition", "mdef", 1000, nullptr},
                                         DamageCase{"TruncatedMeans", "means", 1000, nullptr},
                                         DamageCase{"EmptyTransitions", "transition_matrices", 0, nullptr},
                                         // The library ends the process on this one.
                                         DamageCase{"UnknownFeatureType", "feat.params", 0, "-feat bogus\n"}),
                         [](const testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

}  // namespace
}  // namespace mv::linux_platform
