/*
 * Reduces the spellings of a locale to one key, picks a model by that key, and turns a key back
 * into the conventional spelling. Both defaultModel() and canonicalLocaleIdentifier() go through
 * localeKey() first, so case, underscores and encodings make no difference to them. The model map
 * must be keyed the same way, or the lookups miss.
 */
#include "platform/speech/model_locale.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/speech/pocketsphinx_recognizer.h"

namespace mv::linux_platform {

namespace speech_internal {

std::string localeKey(std::string_view id) {
  std::string key(id.substr(0, std::min(id.find('.'), id.find('@'))));
  // The cast to unsigned char is needed because tolower() is undefined for negative values other
  // than EOF.
  for (char& c : key) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

std::string languageOf(std::string_view key) { return std::string(key.substr(0, key.find('-'))); }

std::string localeFromEnvironment() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::string_view v(value);
    // C or POSIX in an earlier variable ends the search: with LC_ALL=C, LANG is not consulted.
    if (v == "C" || v == "POSIX" || v.starts_with("C.")) return {};
    return std::string(v);
  }
  return {};
}

const ModelFolder* defaultModel(const std::map<std::string, ModelFolder>& models, std::string_view localeIdentifier) {
  std::string key = localeKey(localeIdentifier);
  if (auto it = models.find(key); !key.empty() && it != models.end()) return &it->second;
  std::string language = languageOf(key);
  // The map is sorted, so the first key of the language wins: with en-gb and en-us present,
  // "en_AU" gets en-gb. The pointer returned points into `models` and lives no longer than its
  // entry.
  for (const auto& [k, folder] : models) {
    if (!language.empty() && languageOf(k) == language) return &folder;
  }
  auto it = models.find("en-us");
  return it == models.end() ? nullptr : &it->second;
}

}  // namespace speech_internal

// Capitals go by the length of each part after the first: four letters are taken as a script, up
// to three as a region. "zh_hant_tw" becomes "zh-Hant-TW".
std::string canonicalLocaleIdentifier(std::string_view identifier) {
  std::string key = speech_internal::localeKey(identifier);
  std::string out;
  size_t start = 0;
  for (int part = 0; start <= key.size(); ++part) {
    size_t end = std::min(key.find('-', start), key.size());
    std::string sub = key.substr(start, end - start);
    if (part > 0 && sub.size() == 4) {
      sub[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sub[0])));
    } else if (part > 0 && sub.size() <= 3) {
      for (char& c : sub) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    out += (part > 0 ? "-" : "") + sub;
    start = end + 1;
  }
  return out;
}

}  // namespace mv::linux_platform
