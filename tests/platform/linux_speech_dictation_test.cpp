// Dictation, the core's user of the audio and speech seams, on the Linux backends: a private
// PulseAudio daemon whose microphone plays a flite phrase, and the pocketsphinx recognizer. The
// rest of the platform is the simulated one; its main queue is pumped by the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/speech/pocketsphinx_recognizer.h"
#include "forwarding_platform.h"
#include "platform/speech/pulse_audio_engine.h"
#include "platform/sim/sim_platform.h"
#include "pulse_server.h"
#include "speech/dictation.h"
#include "spoken_phrase.h"
#include "wav_file.h"

namespace mv::linux_platform {
namespace {

using namespace std::chrono_literals;
using testing_support::PulseServer;

// The simulated platform with the real microphone and recognizer in place of its own.
class SpeechOnSim final : public testing_support::ForwardingPlatform {
 public:
  SpeechOnSim(std::ostream& trace, std::unique_ptr<AudioService> audio, std::unique_ptr<SpeechService> speech)
      : ForwardingPlatform(sim), sim(trace), audio_(std::move(audio)), speech_(std::move(speech)) {}

  SpeechService& speech() override { return *speech_; }
  AudioService& audio() override { return *audio_; }

  sim::SimPlatform sim;

 private:
  std::unique_ptr<AudioService> audio_;
  std::unique_ptr<SpeechService> speech_;
};

TEST(LinuxSpeechDictationTest, AHoldOfSpeechBecomesItsText) {
  const std::string phrase = "please open the door and turn on the light";
  std::vector<char> pcm = testing_support::spokenPhrasePcm(MURMURVANE_FLITE, "slt", phrase);
  ASSERT_FALSE(pcm.empty());
  PulseServer server(PulseServer::Setup{});
  ASSERT_TRUE(server.ready()) << server.log();

  PocketsphinxOptions speechOptions;
  speechOptions.userModelDir = "/nonexistent";
  speechOptions.probeProgram = MURMURVANE_MODEL_PROBE;
  speechOptions.currentLocale = [] { return std::string("en_US"); };
  std::ostringstream trace;
  SpeechOnSim platform(trace, makePulseAudioService(PulseAudioOptions{server.address(), "Murmurvane tests", 5.0}),
                       makePocketsphinxSpeechService(speechOptions));
  auto dictation = Dictation::create(platform);
  std::vector<std::string> partials;
  std::atomic<int> levels{0};
  dictation->onPartial = [&](const std::string& text) { partials.push_back(text); };
  dictation->onLevel = [&](float) { ++levels; };

  auto startError = dictation->start();
  ASSERT_FALSE(startError) << startError->localizedDescription;
  std::atomic<bool> stopWriting{false};
  std::thread microphone([&] { testing_support::writePaced(server.fifo(), pcm, 32000, stopWriting); });
  // The main thread's loop, while the user holds the button.
  const auto holdEnds = std::chrono::steady_clock::now() + std::chrono::milliseconds(pcm.size() * 1000 / 32000 + 200);
  while (std::chrono::steady_clock::now() < holdEnds) {
    platform.sim.queue.runDue();
    std::this_thread::sleep_for(5ms);
  }
  microphone.join();

  std::optional<std::string> text;
  dictation->stop([&](std::string t) { text = std::move(t); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!text && std::chrono::steady_clock::now() < deadline) {
    platform.sim.queue.runDue();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(text) << "no final text";
  EXPECT_LE(testing_support::wordErrors(testing_support::words(phrase), testing_support::words(*text)), 3u) << *text;
  EXPECT_FALSE(partials.empty());
  EXPECT_GT(levels.load(), 20);

  // The engine and recognizer serve a second recording at once.
  ASSERT_FALSE(dictation->start());
  dictation->cancel();
}

}  // namespace
}  // namespace mv::linux_platform
