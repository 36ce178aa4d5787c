/*
 * Implements the speech and audio interfaces with objects that do nothing, so callers need no
 * special case for a build without dictation. The speech service hands out no recognizer but does
 * make requests, and the audio service makes engines whose start reports an error.
 */
#include "platform/qt/no_speech.h"

namespace mv::desktop {

namespace {

// Takes audio and forgets it; no recognizer ever uses one.
class NoRequest final : public RecognitionRequest {
 public:
  void setShouldReportPartialResults(bool) override {}
  void setRequiresOnDeviceRecognition(bool) override {}
  void setAddsPunctuation(bool) override {}
  void append(const AudioBuffer&) override {}
  void endAudio() override {}
};

class NoSpeechService final : public SpeechService {
 public:
  std::shared_ptr<SpeechRecognizer> recognizer(std::string_view) override { return nullptr; }
  std::shared_ptr<SpeechRecognizer> defaultRecognizer() override { return nullptr; }
  std::vector<std::string> supportedLocales() override { return {}; }
  // A real object, not null: a caller can configure it and append audio before it finds that
  // nothing recognizes it.
  std::shared_ptr<RecognitionRequest> makeRequest() override { return std::make_shared<NoRequest>(); }
  // Recognition never leaves the machine here.
  bool alwaysOnDevice() const override { return true; }
};

class NoInputNode final : public AudioInputNode {
 public:
  AudioFormat outputFormat(int) override { return AudioFormat{}; }
  // The block is dropped and never called, so removeTap() has nothing to undo.
  void installTap(int, uint32_t, AudioFormat, AudioTapBlock) override {}
  void removeTap(int) override {}
};

class NoMicrophoneEngine final : public AudioEngine {
 public:
  AudioInputNode& inputNode() override { return input_; }
  void prepare() override {}
  std::optional<std::string> start() override { return "No microphone found"; }
  void stop() override {}
  bool isRunning() override { return false; }

 private:
  // Part of the engine: the reference from inputNode() is valid only while the engine lives.
  NoInputNode input_;
};

class NoAudioService final : public AudioService {
 public:
  std::unique_ptr<AudioEngine> makeEngine() override { return std::make_unique<NoMicrophoneEngine>(); }
};

}  // namespace

std::unique_ptr<SpeechService> makeNoSpeechService() { return std::make_unique<NoSpeechService>(); }
std::unique_ptr<AudioService> makeNoAudioService() { return std::make_unique<NoAudioService>(); }

}  // namespace mv::desktop
