#pragma once

#include <filesystem>
#include <memory>

#include "platform/speech.h"
#include "platform/speech/hub/model_hub.h"
#include "platform/speech/pocketsphinx_recognizer.h"

namespace mv::linux_platform {

struct SpeechModelsOptions {
  PocketsphinxOptions pocketsphinx;
  hub::HubSettings hub = hub::HubSettings::fromEnvironment();
  // A Whisper model in a folder of the user's own (the speechModelFolder setting); empty: none.
  std::filesystem::path userFolder;
  // Threads for the Whisper engine; zero: the cores the process may run on, at most 8.
  int threads = 0;
};

// Dictation's models: pocketsphinx's, built in, and Whisper models from the model hub, each
// fetched into the hub's cache only when the user chooses it, or from a folder of the user's
// own. The model in use serves every recognition until another one is ready; switching happens
// on the main thread, at the next call that asks for a recognizer or the choices, so that a
// recognizer and its request always come from the same model.
std::unique_ptr<SpeechService> makeSpeechModels(SpeechModelsOptions options);

// "Downloading Whisper base… 45 % of 290 MB": a byte count as a user reads it.
std::string megabytes(std::uint64_t bytes);

}  // namespace mv::linux_platform
