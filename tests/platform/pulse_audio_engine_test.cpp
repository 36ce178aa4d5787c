#include "platform/speech/pulse_audio_engine.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "pulse_server.h"
#include "spoken_phrase.h"

namespace mv::linux_platform {
namespace {

using testing_support::PulseServer;
using namespace std::chrono_literals;

// Plays a sine of the given amplitude into the server's pipe source, in its format, at about
// real time (so a recording that runs a while keeps getting audio), until destroyed or
// `seconds` of it are written.
class Microphone {
 public:
  Microphone(const PulseServer& server, const PulseServer::Setup& setup, double amplitude, double seconds) {
    const bool isFloat = setup.pipeFormat == "float32le";
    const size_t sampleBytes = isFloat ? 4 : 2;
    std::vector<char> bytes;
    const auto frames = static_cast<int64_t>(seconds * setup.pipeRate);
    bytes.reserve(static_cast<size_t>(frames) * sampleBytes * static_cast<size_t>(setup.pipeChannels));
    for (int64_t f = 0; f < frames; ++f) {
      double v = amplitude * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(f) / setup.pipeRate);
      for (int c = 0; c < setup.pipeChannels; ++c) {
        if (isFloat) {
          auto s = static_cast<float>(v);
          bytes.insert(bytes.end(), reinterpret_cast<char*>(&s), reinterpret_cast<char*>(&s) + 4);
        } else {
          auto s = static_cast<int16_t>(std::lround(v * 32767));
          bytes.insert(bytes.end(), reinterpret_cast<char*>(&s), reinterpret_cast<char*>(&s) + 2);
        }
      }
    }
    const size_t rate = static_cast<size_t>(setup.pipeRate) * sampleBytes * static_cast<size_t>(setup.pipeChannels);
    thread_ = std::thread([this, fifo = server.fifo(), bytes = std::move(bytes), rate] {
      testing_support::writePaced(fifo, bytes, rate, stop_);
    });
  }
  ~Microphone() {
    stop_ = true;
    thread_.join();
  }
  Microphone(const Microphone&) = delete;
  Microphone& operator=(const Microphone&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What the tap saw, gathered on the capture thread.
struct Received {
  std::mutex m;
  std::condition_variable cv;
  std::vector<AudioBuffer> shapes;  // floatChannelData cleared: the data is not kept
  std::vector<float> samples;
  std::thread::id thread;

  AudioTapBlock block() {
    return [this](const AudioBuffer& buffer) {
      std::lock_guard lock(m);
      AudioBuffer shape = buffer;
      shape.floatChannelData = nullptr;
      shapes.push_back(shape);
      thread = std::this_thread::get_id();
      if (buffer.floatChannelData && buffer.floatChannelData[0]) {
        samples.insert(samples.end(), buffer.floatChannelData[0], buffer.floatChannelData[0] + buffer.frameLength);
      }
      cv.notify_all();
    };
  }

  bool waitForFrames(size_t frames) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return samples.size() >= frames; });
  }
};

double rms(const float* x, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
  return n ? std::sqrt(sum / static_cast<double>(n)) : 0;
}

std::unique_ptr<AudioEngine> engineFor(const PulseServer& server) {
  return makePulseAudioService(PulseAudioOptions{server.address(), "Murmurvane tests", 5.0})->makeEngine();
}

struct SourceCase {
  const char* name;
  PulseServer::Setup setup;
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class PulseCaptureTest : public testing::TestWithParam<SourceCase> {};

// Whatever the source's own format, the server converts: the tap gets 16 kHz mono float in
// buffers of exactly 1024 frames, on a thread that is not the caller's, with the sine's level.
TEST_P(PulseCaptureTest, DeliversTapBuffersOfTheOutputFormat) {
  const SourceCase& c = GetParam();
  PulseServer server(c.setup);
  ASSERT_TRUE(server.ready()) << server.log();
  auto engine = engineFor(server);
  EXPECT_EQ(engine->inputNode().outputFormat(0).sampleRate, 16000);
  EXPECT_EQ(engine->inputNode().outputFormat(0).channelCount, 1u);

  Received received;
  engine->inputNode().installTap(0, 1024, engine->inputNode().outputFormat(0), received.block());
  engine->prepare();
  ASSERT_EQ(engine->start(), std::nullopt);
  EXPECT_TRUE(engine->isRunning());
  {
    Microphone mic(server, c.setup, 0.5, 2.0);
    ASSERT_TRUE(received.waitForFrames(16000)) << "frames received: " << received.samples.size();
  }
  engine->stop();
  EXPECT_FALSE(engine->isRunning());

  std::lock_guard lock(received.m);
  for (const AudioBuffer& b : received.shapes) {
    EXPECT_EQ(b.frameLength, 1024u);
    EXPECT_EQ(b.channelCount, 1u);
    EXPECT_EQ(b.format.sampleRate, 16000);
    EXPECT_EQ(b.format.channelCount, 1u);
  }
  EXPECT_NE(received.thread, std::this_thread::get_id());
  // The level of a 0.5 sine is 0.354. The stretch before the first write is silence, and the
  // resampler's edges are softer, so the loudest second counts.
  double loudest = 0;
  for (size_t at = 0; at + 16000 <= received.samples.size(); at += 1024) {
    loudest = std::max(loudest, rms(received.samples.data() + at, 16000));
  }
  EXPECT_NEAR(loudest, 0.5 / std::sqrt(2.0), 0.03);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, PulseCaptureTest,
    testing::Values(SourceCase{"Mono16kS16", {true, "s16le", 16000, 1, false}},
                    SourceCase{"Stereo44kS16", {true, "s16le", 44100, 2, false}},
                    SourceCase{"Mono48kFloat", {true, "float32le", 48000, 1, false}},
                    // A real source next to an output's monitor is still the one chosen.
                    SourceCase{"BesideANullSink", {true, "s16le", 22050, 1, true}}),
    [](const testing::TestParamInfo<SourceCase>& info) { return info.param.name; });

struct FailureCase {
  const char* name;
  bool serverRuns;
  PulseServer::Setup setup;
  const char* description;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class PulseStartFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(PulseStartFailureTest, DescribesWhyAndLeavesNothingRunning) {
  const FailureCase& c = GetParam();
  PulseServer server(c.setup);
  ASSERT_TRUE(server.ready()) << server.log();
  if (!c.serverRuns) server.kill();
  auto engine = engineFor(server);
  std::atomic<int> taps{0};
  engine->inputNode().installTap(0, 1024, engine->inputNode().outputFormat(0), [&](const AudioBuffer&) { ++taps; });

  auto failure = engine->start();
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find(c.description), std::string::npos) << *failure;
  EXPECT_FALSE(engine->isRunning());
  engine->stop();  // harmless when not running
  EXPECT_EQ(taps.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, PulseStartFailureTest,
    testing::Values(FailureCase{"NoServer", false, {}, "No audio server: "},
                    FailureCase{"NoSourceAtAll", true, {false, "s16le", 16000, 1, false}, "No microphone found"},
                    // The server falls back to the speakers' monitor: that is no microphone.
                    FailureCase{"OnlyAMonitor", true, {false, "s16le", 16000, 1, true}, "No microphone found"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

size_t countEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// stop() is prompt: once it returns no tap runs, and no thread, connection or descriptor of the
// recording is left, however many recordings come and go. A stop is no loss of the microphone.
TEST(PulseEngineTest, StartsAndStopsRepeatedlyWithoutLeftovers) {
  PulseServer::Setup setup;
  PulseServer server(setup);
  ASSERT_TRUE(server.ready()) << server.log();
  auto engine = engineFor(server);
  std::atomic<bool> stopped{true};
  std::atomic<int> lateTaps{0}, taps{0};
  engine->inputNode().installTap(0, 1024, engine->inputNode().outputFormat(0), [&](const AudioBuffer&) {
    ++taps;
    if (stopped) ++lateTaps;
  });
  std::atomic<int> losses{0};
  engine->setLostHandler([&](const std::string&) { ++losses; });
  Microphone mic(server, setup, 0.2, 60.0);

  size_t threads = 0, descriptors = 0;
  for (int i = 0; i <= 200; ++i) {
    stopped = false;
    ASSERT_EQ(engine->start(), std::nullopt) << "cycle " << i;
    if (i % 20 == 0) std::this_thread::sleep_for(150ms);  // long enough for buffers to come
    engine->stop();
    stopped = true;
    // The first connection leaves the library's process-wide state behind (a descriptor), once.
    if (i == 0) {
      threads = countEntries("/proc/self/task");
      descriptors = countEntries("/proc/self/fd");
    }
  }
  EXPECT_GT(taps.load(), 0);
  EXPECT_EQ(lateTaps.load(), 0);
  EXPECT_EQ(losses.load(), 0);
  EXPECT_EQ(countEntries("/proc/self/task"), threads);
  EXPECT_EQ(countEntries("/proc/self/fd"), descriptors);
}

TEST(PulseEngineTest, RemovingTheTapWhileRunningEndsItsCalls) {
  PulseServer::Setup setup;
  PulseServer server(setup);
  ASSERT_TRUE(server.ready()) << server.log();
  auto engine = engineFor(server);
  Received received;
  engine->inputNode().installTap(0, 1024, engine->inputNode().outputFormat(0), received.block());
  ASSERT_EQ(engine->start(), std::nullopt);
  Microphone mic(server, setup, 0.2, 5.0);
  ASSERT_TRUE(received.waitForFrames(2048));
  engine->inputNode().removeTap(0);
  size_t frames;
  {
    std::lock_guard lock(received.m);
    frames = received.samples.size();
  }
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(received.m);
  EXPECT_EQ(received.samples.size(), frames);
  EXPECT_TRUE(engine->isRunning());
}

// The microphone lost mid-recording, the whole server or just the source: the lost handler is
// told once, with what happened, on a thread of the engine's; no buffer comes after it; the
// engine runs until stop(), and the next start says why it cannot.
struct LossCase {
  const char* name;
  bool killServer;  // else the pipe source's module is unloaded
  bool nullSink;    // an output whose monitor the server moves the recording to
  const char* what;
  const char* nextStart;  // a part of the next start's failure
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class PulseLossTest : public testing::TestWithParam<LossCase> {};

TEST_P(PulseLossTest, IsToldOnceAndEndsTheBuffers) {
  const LossCase& c = GetParam();
  PulseServer::Setup setup;
  setup.nullSink = c.nullSink;
  PulseServer server(setup);
  ASSERT_TRUE(server.ready()) << server.log();
  auto engine = engineFor(server);
  Received received;
  engine->inputNode().installTap(0, 1024, engine->inputNode().outputFormat(0), received.block());
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> told;
  std::thread::id toldOn;
  size_t framesAtLoss = 0;
  engine->setLostHandler([&](const std::string& what) {
    {
      std::lock_guard lock(received.m);
      framesAtLoss = received.samples.size();
    }
    std::lock_guard lock(m);
    told.push_back(what);
    toldOn = std::this_thread::get_id();
    cv.notify_all();
  });
  ASSERT_EQ(engine->start(), std::nullopt);
  {
    Microphone mic(server, setup, 0.2, 5.0);
    ASSERT_TRUE(received.waitForFrames(2048));
    if (c.killServer) {
      server.kill();
    } else {
      ASSERT_TRUE(testing_support::runQuietly({"pactl", "-s", server.address(), "unload-module", "module-pipe-source"}));
    }
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !told.empty(); })) << "the loss was not told";
  }
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(told, std::vector<std::string>{c.what});
    EXPECT_NE(toldOn, std::this_thread::get_id());
  }
  {
    std::lock_guard lock(received.m);
    EXPECT_EQ(received.samples.size(), framesAtLoss) << "buffers came after the loss";
  }
  EXPECT_TRUE(engine->isRunning());
  engine->stop();
  EXPECT_FALSE(engine->isRunning());
  auto failure = engine->start();
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find(c.nextStart), std::string::npos) << *failure;
  std::lock_guard lock(m);
  EXPECT_EQ(told.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Pulse, PulseLossTest,
    testing::Values(LossCase{"ServerKilled", true, false, "the audio server went away", "audio server"},
                    LossCase{"SourceUnloaded", false, false, "the microphone was removed", "No microphone found"},
                    LossCase{"SourceUnloadedWithAMonitorLeft", false, true, "the microphone was removed",
                             "No microphone found"}),
    [](const testing::TestParamInfo<LossCase>& info) { return info.param.name; });

}  // namespace
}  // namespace mv::linux_platform

int main(int argc, char** argv) {
  // A write into the fifo of a daemon that a test has killed must fail, not end the run.
  ::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
