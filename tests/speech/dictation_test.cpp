#include "speech/dictation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sim/sim_platform.h"
#include "support/forwarding_platform.h"

namespace mv {
namespace {

struct LevelCase {
  const char* name;
  std::vector<float> samples;
  uint32_t frames;
  float expected;
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class DictationLevelTest : public testing::TestWithParam<LevelCase> {};

TEST_P(DictationLevelTest, IsTheRootMeanSquareOfTheValidFrames) {
  const LevelCase& c = GetParam();
  // Float accumulation over a thousand samples: equal to a few parts in a million.
  EXPECT_NEAR(Dictation::level(c.samples.data(), c.frames), c.expected, c.expected * 1e-5f);
}

std::vector<float> square(size_t n, float a) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = i % 2 ? -a : a;
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, DictationLevelTest,
    testing::Values(LevelCase{"FullScaleSquare", square(1024, 1.0f), 1024, 1.0f},
                    LevelCase{"QuietSquareOddLength", square(1023, 0.02f), 1023, 0.02f},
                    LevelCase{"Silence", std::vector<float>(1024, 0.0f), 1024, 0.0f},
                    LevelCase{"NoFrames", {}, 0, 0.0f},
                    // Only frameLength frames count, whatever the buffer holds beyond them.
                    LevelCase{"FrameLengthShorterThanData", {3, 4, 100, 100}, 2, std::sqrt(12.5f)},
                    LevelCase{"TailAfterEightLanes", {1, 1, 1, 1, 1, 1, 1, 1, 4}, 9, std::sqrt(24.0f / 9)}),
    [](const testing::TestParamInfo<LevelCase>& info) { return info.param.name; });

// The audio thread reads the request reference while the main thread replaces and clears it in
// start(), stop() and cancel(). Many audio threads hammer the tap while the main thread cycles
// recordings; nothing may crash, and every level job must reach the main thread.
TEST(DictationTest, AudioThreadsAndMainThreadShareTheRequestSafely) {
  std::ostringstream trace;
  sim::SimPlatform platform(trace);
  auto dictation = Dictation::create(platform);
  std::atomic<int> levels{0};
  dictation->onLevel = [&](float) { levels.fetch_add(1); };

  ASSERT_FALSE(dictation->start());
  AudioTapBlock tap = platform.audioService.runningTap();
  ASSERT_TRUE(tap);

  constexpr int kThreads = 8, kBuffersEach = 4000;
  std::atomic<int> running{kThreads};
  std::atomic<int> delivered{0};
  std::vector<float> samples = square(1024, 0.25f);
  std::vector<std::thread> audio;
  for (int t = 0; t < kThreads; ++t) {
    audio.emplace_back([&] {
      const float* channels[1] = {samples.data()};
      AudioBuffer buffer{channels, 1, 1024, {}};
      for (int i = 0; i < kBuffersEach; ++i) {
        tap(buffer);
        delivered.fetch_add(1);
      }
      running.fetch_sub(1);
    });
  }
  // The main thread cycles recordings for as long as audio arrives. (Draining the queue here
  // would never end: the audio threads keep it busy.)
  for (int i = 0; running.load() > 0; ++i) {
    switch (i % 3) {
      case 0: dictation->stop([](std::string) {}); break;
      case 1: dictation->cancel(); break;
      default: ASSERT_FALSE(dictation->start()); break;
    }
  }
  for (auto& th : audio) th.join();
  platform.queue.runDue();
  EXPECT_GT(delivered.load(), 0);
  EXPECT_EQ(levels.load(), delivered.load());
}

// The simulated recognizer, still loading its model until the test says it has loaded.
class LoadingSpeech final : public SpeechService {
 public:
  explicit LoadingSpeech(SpeechService& inner) : inner_(inner) {}
  std::shared_ptr<SpeechRecognizer> recognizer(std::string_view id) override { return wrap(inner_.recognizer(id)); }
  std::shared_ptr<SpeechRecognizer> defaultRecognizer() override { return wrap(inner_.defaultRecognizer()); }
  std::vector<std::string> supportedLocales() override { return inner_.supportedLocales(); }
  std::shared_ptr<RecognitionRequest> makeRequest() override { return inner_.makeRequest(); }

  void finishLoading() {
    loading_ = false;
    for (auto& loaded : std::exchange(waiting_, {})) loaded();
  }

 private:
  class Recognizer final : public SpeechRecognizer {
   public:
    Recognizer(std::shared_ptr<SpeechRecognizer> inner, LoadingSpeech& owner) : inner_(std::move(inner)), owner_(owner) {}
    bool isAvailable() override { return inner_->isAvailable(); }
    bool supportsOnDeviceRecognition() override { return inner_->supportsOnDeviceRecognition(); }
    std::shared_ptr<RecognitionTask> recognitionTask(std::shared_ptr<RecognitionRequest> request,
                                                     RecognitionHandler handler) override {
      return inner_->recognitionTask(std::move(request), std::move(handler));
    }
    bool isLoading() override { return owner_.loading_; }
    void whenLoaded(std::function<void()> loaded) override {
      if (!owner_.loading_) return loaded();
      owner_.waiting_.push_back(std::move(loaded));
    }

   private:
    std::shared_ptr<SpeechRecognizer> inner_;
    LoadingSpeech& owner_;
  };

  std::shared_ptr<SpeechRecognizer> wrap(std::shared_ptr<SpeechRecognizer> r) {
    return r ? std::make_shared<Recognizer>(std::move(r), *this) : nullptr;
  }

  SpeechService& inner_;
  bool loading_ = true;
  std::vector<std::function<void()>> waiting_;
};

class LoadingPlatform final : public testing_support::ForwardingPlatform {
 public:
  explicit LoadingPlatform(std::ostream& out) : ForwardingPlatform(sim), sim(out), speechService(sim.speech()) {}
  SpeechService& speech() override { return speechService; }
  sim::SimPlatform sim;
  LoadingSpeech speechService;
};

int64_t seconds(double s) { return static_cast<int64_t>(s * 1e9); }

// A hold that begins while the model still loads and ends before it has: the audio waits for
// the model, and so does the stop's timeout, so the words that come once it has loaded are
// the recording's. With no answer at all, the timeout runs from the end of the load.
TEST(DictationTest, AStopWhileTheModelLoadsWaitsForIt) {
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the recognizer answers after the load" : "it never answers");
    std::ostringstream trace;
    LoadingPlatform platform(trace);
    auto dictation = Dictation::create(platform);
    int loadedCalls = 0;
    dictation->onLoaded = [&] { ++loadedCalls; };
    ASSERT_FALSE(dictation->start());
    EXPECT_TRUE(dictation->waitsForModel());
    std::optional<std::string> text;
    platform.sim.advanceTo(seconds(0.5));
    dictation->stop([&](std::string t) { text = std::move(t); });
    platform.sim.advanceTo(seconds(4.0));  // twice the stop timeout, and the model still loads
    EXPECT_FALSE(text) << "completed before the model loaded";
    platform.speechService.finishLoading();
    platform.sim.advanceTo(seconds(4.1));
    EXPECT_FALSE(dictation->waitsForModel());
    EXPECT_EQ(loadedCalls, 1);
    if (answers) {
      platform.sim.speechService.deliver(RecognitionResult{"hello world", true}, std::nullopt);
      platform.sim.advanceTo(seconds(4.6));
      EXPECT_EQ(text, "hello world");
    } else {
      platform.sim.advanceTo(seconds(4.0 + 1.9));
      EXPECT_FALSE(text);
      platform.sim.advanceTo(seconds(4.0 + 2.2));
      EXPECT_EQ(text, "");
    }
  }
}

// The microphone lost is the recording's whose capture it was: a loss the main thread hears of
// only after that recording was cancelled and another started is not the new one's.
TEST(DictationTest, AMicrophoneLossBelongsToItsRecording) {
  std::ostringstream trace;
  sim::SimPlatform platform(trace);
  auto dictation = Dictation::create(platform);
  int told = 0;
  dictation->onMicrophoneLost = [&] { ++told; };
  ASSERT_FALSE(dictation->start());
  platform.audioService.lose();
  dictation->cancel();
  ASSERT_FALSE(dictation->start());
  platform.advanceTo(seconds(0.1));
  EXPECT_EQ(told, 0);
  EXPECT_FALSE(dictation->microphoneLost());
  platform.audioService.lose();
  platform.advanceTo(seconds(0.2));
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(dictation->microphoneLost());
  dictation->cancel();
  EXPECT_FALSE(dictation->microphoneLost());
}

TEST(DictationTest, ErrorTextsAreTheUsersOwn) {
  EXPECT_EQ(Dictation::errorDescription(Dictation::DictationError::noRecognizer, Words{}), "Language not supported");
  EXPECT_EQ(Dictation::errorDescription(Dictation::DictationError::unavailable, Words{}),
            "Speech recognition unavailable \xE2\x80\x94 enable Dictation in System Settings \xE2\x80\xBA Keyboard");
}

}  // namespace
}  // namespace mv
