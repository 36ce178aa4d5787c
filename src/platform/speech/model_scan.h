#pragma once

// Finding the installed speech models: folders of one locale each, the distribution's and the
// user's, and in each the three parts pocketsphinx needs.

#include <filesystem>
#include <map>
#include <string>

namespace mv::linux_platform::speech_internal {

// One locale's model: an acoustic model folder, a language model and a pronunciation dictionary.
struct ModelFolder {
  std::string locale;  // canonical identifier
  std::filesystem::path folder, acoustic, languageModel, dictionary;
  bool user = false;  // among the user's models, else the system's
};

// Every model folder directly under `root`, keyed by locale (localeKey), over what `into` holds
// already. An incomplete folder is said on standard error when it is one of the user's.
void scanModels(const std::filesystem::path& root, bool user, std::map<std::string, ModelFolder>& into);

// pocketsphinx's own model directory (found when the program was built), else the standard one;
// empty when there is none.
std::filesystem::path systemModelRoot();

// $XDG_DATA_HOME/murmurvane/models, or ~/.local/share/murmurvane/models; empty without either.
std::filesystem::path userModelRoot();

}  // namespace mv::linux_platform::speech_internal
