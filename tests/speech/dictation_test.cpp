#include "speech/dictation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/sim/sim_platform.h"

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

TEST(DictationTest, ErrorTextsAreTheUsersOwn) {
  EXPECT_EQ(Dictation::errorDescription(Dictation::DictationError::noRecognizer, Words{}), "Language not supported");
  EXPECT_EQ(Dictation::errorDescription(Dictation::DictationError::unavailable, Words{}),
            "Speech recognition unavailable \xE2\x80\x94 enable Dictation in System Settings \xE2\x80\xBA Keyboard");
}

}  // namespace
}  // namespace mv
