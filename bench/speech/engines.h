#pragma once

// The recognizers the speech benchmarks measure, chosen on their command lines: pocketsphinx,
// or a Whisper model from its folder where the build has the Whisper engine.
//   --model=NAME          "pocketsphinx" (the default), or a Whisper model ("openai/whisper-base")
//   --model-folder=DIR    the Whisper model's folder (a hub cache snapshot)
//   --locale=ID           the recognizer's locale (default en-US); a Whisper model is held to
//                         its language

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/speech/pocketsphinx_recognizer.h"
#ifdef MURMURVANE_HAVE_WHISPER
#include "platform/speech/whisper_recognizer.h"
#endif

struct EngineChoice {
  std::string model = "pocketsphinx";
  std::filesystem::path folder;
  std::string locale = "en-US";

  bool whisper() const { return model != "pocketsphinx"; }

  // True when `arg` is one of the options above (and is taken).
  bool read(const std::string& arg) {
    for (auto [prefix, field] : {std::pair{"--model=", &model}, std::pair{"--locale=", &locale}}) {
      if (arg.rfind(prefix, 0) == 0) {
        *field = arg.substr(std::string(prefix).size());
        return true;
      }
    }
    if (arg.rfind("--model-folder=", 0) == 0) {
      folder = arg.substr(15);
      return true;
    }
    return false;
  }
};

// The chosen recognizer's service, its model loaded at once (the caller waits for it with
// waitForModel()); null, with why in `error`, when it cannot be made. `decoderOnFirstUse` and
// `settings` are pocketsphinx's.
inline std::unique_ptr<mv::SpeechService> makeService(const EngineChoice& choice, bool decoderOnFirstUse,
                                                      const std::vector<std::pair<std::string, std::string>>& settings,
                                                      std::string& error) {
  if (!choice.whisper()) {
    mv::linux_platform::PocketsphinxOptions options;
    options.decoderSettings = settings;
    options.decoderOnFirstUse = decoderOnFirstUse;
    return mv::linux_platform::makePocketsphinxSpeechService(options);
  }
#ifdef MURMURVANE_HAVE_WHISPER
  if (choice.folder.empty()) {
    error = "--model-folder is needed for " + choice.model;
    return nullptr;
  }
  mv::linux_platform::WhisperServiceOptions options;
  options.folder = choice.folder;
  options.name = choice.model;
  options.loadAtOnce = !decoderOnFirstUse;
  options.freeAfter = std::chrono::seconds(0);
  options.currentLocale = [locale = choice.locale] { return locale; };
  return mv::linux_platform::makeWhisperSpeechService(options);
#else
  error = "this build has no Whisper engine (" + choice.model + ")";
  return nullptr;
#endif
}

// Waits while the recognizer loads its model; false when it cannot recognise.
inline bool waitForModel(mv::SpeechRecognizer* recognizer) {
  while (recognizer && recognizer->isLoading()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return recognizer && recognizer->isAvailable();
}
