#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/speech.h"

namespace mv::linux_platform {

// One decoding pass of the service over a stretch of a recording, as tests and measures watch
// it: told before it runs (done false) and after (done true).
struct WhisperPass {
  // A segment closed at a pause, the open one while the user speaks (its text is a partial
  // result), or the last one after the audio ended.
  enum class Kind { kClosed, kPartial, kLast };
  Kind kind = Kind::kClosed;
  double start = 0, end = 0;  // the audio heard, in seconds into the recording
  bool done = false;
  // When done: it gave way to the end of the audio or to a cancel; the whole window was
  // decoded after the clip's own frames failed; the model's decoding passes, fallbacks
  // included; wall-clock seconds.
  bool cancelled = false;
  bool wholeWindow = false;
  int decoderPasses = 0;
  double seconds = 0;
};

struct WhisperServiceOptions {
  // A model folder as the hub serves it (config.json, generation_config.json,
  // model.safetensors, vocab.json, ...).
  std::filesystem::path folder;
  // A name for the model in messages ("openai/whisper-base").
  std::string name;
  // The user's locale's identifier ("de_AT.UTF-8"), asked afresh each time. Empty: from LC_ALL,
  // LC_MESSAGES or LANG.
  std::function<std::string()> currentLocale;
  // Threads for the engine; zero: the cores the process may run on, at most 8.
  int threads = 0;
  // Load at once, in the background; else at the first recognition, whose audio is kept
  // meanwhile.
  bool loadAtOnce = false;
  // The model is freed after this long without a recognition, and loaded anew (it is mapped
  // from its file, so that is quick) by the next. Zero: kept to the end.
  std::chrono::seconds freeAfter{600};
  // Called on the worker's thread around each decoding pass; it must not call into the service.
  std::function<void(const WhisperPass&)> onPass;
};

// Speech recognition with a Whisper model. The supported locales are the model's languages
// ("de", "fr", ...; "en" alone for an English-only model), the user's own locale in place of
// its language ("de-AT" for "de"); a recognition in one of them forces it. Audio is cut into segments at pauses; each closed segment
// is decoded while the user goes on speaking, so that the release waits only for the open one.
std::unique_ptr<SpeechService> makeWhisperSpeechService(WhisperServiceOptions options);

}  // namespace mv::linux_platform
