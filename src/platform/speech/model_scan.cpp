/*
 * Turns a directory of model folders into a map from locale key to the paths a decoder is later
 * made from. Each folder is judged by the names and kinds of its files alone; none is opened, so a
 * damaged model passes here and shows up only when it is probed or loaded. Scans add to one map
 * and a later one replaces equal keys, so the system's root must be scanned before the user's for
 * the user's models to win.
 */
#include "platform/speech/model_scan.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/speech/model_locale.h"
#include "platform/speech/pocketsphinx_recognizer.h"
#include "platform/linux/stderr_lines.h"

namespace mv::linux_platform::speech_internal {

namespace fs = std::filesystem;

namespace {

// Compares from the end backwards, ignoring case, so "en.lm.DMP" matches ".lm.dmp". The length
// check keeps the comparison from running past the start of a shorter name.
bool hasSuffix(const std::string& name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  return std::equal(suffix.rbegin(), suffix.rend(), name.rbegin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

bool isAcousticModel(const fs::path& dir) {
  std::error_code ec;
  for (const char* file : {"mdef", "means", "variances", "transition_matrices"}) {
    if (!fs::is_regular_file(dir / file, ec)) return false;
  }
  // Either file will do for the mixture weights, while the four above are all required.
  return fs::is_regular_file(dir / "sendump", ec) || fs::is_regular_file(dir / "mixture_weights", ec);
}

bool isLanguageModel(const std::string& name) {
  // Phonetic language models sit beside the word ones in some distributions; they decode phones.
  if (name.find("phone") != std::string::npos) return false;
  return hasSuffix(name, ".lm.bin") || hasSuffix(name, ".lm") || hasSuffix(name, ".lm.dmp") ||
         hasSuffix(name, ".dmp");
}

bool isDictionary(const std::string& name) { return hasSuffix(name, ".dict") || hasSuffix(name, ".dic"); }

// The folder's model, when it holds all three parts; of several candidates for a part the first
// by name wins, so the choice is the same on every run. `missing` names what is absent.
std::optional<ModelFolder> readModelFolder(const fs::path& folder, std::string& missing) {
  std::vector<fs::path> acoustic, languageModels, dictionaries;
  std::error_code ec;
  // The parts may also lie flat in the model folder itself. Its path is a prefix of its
  // subfolders' paths, so it sorts first and wins over them.
  if (isAcousticModel(folder)) acoustic.push_back(folder);
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (entry.is_directory(ec) && isAcousticModel(entry.path())) acoustic.push_back(entry.path());
    if (!entry.is_regular_file(ec)) continue;
    if (isLanguageModel(name)) languageModels.push_back(entry.path());
    if (isDictionary(name)) dictionaries.push_back(entry.path());
  }
  // Directory iteration has no specified order; front() below relies on this sort.
  for (auto* list : {&acoustic, &languageModels, &dictionaries}) std::sort(list->begin(), list->end());
  std::vector<std::string> absent;
  if (acoustic.empty()) absent.push_back("an acoustic model folder (with mdef, means, variances, ...)");
  if (languageModels.empty()) absent.push_back("a language model (*.lm.bin, *.lm or *.lm.DMP)");
  if (dictionaries.empty()) absent.push_back("a dictionary (*.dict or *.dic)");
  if (!absent.empty()) {
    missing.clear();
    for (size_t i = 0; i < absent.size(); ++i) {
      // Two absent parts read "A and B", three read "A, B and C": the last gets " and ", the ones
      // between get a comma.
      missing += (i == 0 ? "" : i + 1 == absent.size() ? " and " : ", ") + absent[i];
    }
    return std::nullopt;
  }
  return ModelFolder{canonicalLocaleIdentifier(folder.filename().string()), folder, acoustic.front(),
                     languageModels.front(), dictionaries.front()};
}

}  // namespace

void scanModels(const fs::path& root, bool user, std::map<std::string, ModelFolder>& into) {
  std::error_code ec;
  // The root functions below return an empty path when they find nothing, so that case and a
  // missing directory leave `into` as it was.
  if (root.empty() || !fs::is_directory(root, ec)) return;
  std::vector<fs::path> folders;
  for (const fs::directory_entry& entry : fs::directory_iterator(root, ec)) {
    if (entry.is_directory(ec)) folders.push_back(entry.path());
  }
  // When two folder names give the same key, the later by name replaces the earlier.
  std::sort(folders.begin(), folders.end());
  for (const fs::path& folder : folders) {
    std::string missing;
    if (auto model = readModelFolder(folder, missing)) {
      model->user = user;
      into[localeKey(model->locale)] = std::move(*model);
    } else if (user) {
      const std::string locale = canonicalLocaleIdentifier(folder.filename().string());
      say("the speech model folder " + folder.string() + " lacks " + missing + ", so dictation in " + locale +
          " is not offered; add what is missing (see docs/dictation.md) and restart Murmurvane");
    }
  }
}

fs::path systemModelRoot() {
  std::error_code ec;
#ifdef MURMURVANE_POCKETSPHINX_MODELDIR
  // The path was fixed at build time and may not exist on this machine, so it is checked before
  // use.
  if (fs::is_directory(MURMURVANE_POCKETSPHINX_MODELDIR, ec)) return MURMURVANE_POCKETSPHINX_MODELDIR;
#endif
  for (const char* dir : {"/usr/share/pocketsphinx/model", "/usr/local/share/pocketsphinx/model"}) {
    if (fs::is_directory(dir, ec)) return dir;
  }
  return {};
}

fs::path userModelRoot() {
  // A relative or empty XDG_DATA_HOME is ignored and HOME is tried. Whether the directory exists
  // is left to scanModels().
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return fs::path(data) / "murmurvane/models";
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".local/share/murmurvane/models";
  return {};
}

}  // namespace mv::linux_platform::speech_internal
