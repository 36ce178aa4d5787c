#pragma once

// Locale identifiers as the speech models are found by: a model serves the locale its folder is
// named after, and an identifier matches it whatever its spelling ("en_US.UTF-8", "en-us").

#include <map>
#include <string>
#include <string_view>

#include "platform/speech/model_scan.h"

namespace mv::linux_platform::speech_internal {

// The key models are kept under: "en_US.UTF-8" → "en-us"; an encoding or modifier is dropped.
std::string localeKey(std::string_view id);

// The language of a key: "en-us" → "en".
std::string languageOf(std::string_view key);

// The user's locale from LC_ALL, LC_MESSAGES or LANG, the first one set; empty for C and POSIX.
std::string localeFromEnvironment();

// The model for `localeIdentifier` among `models` (by localeKey); else one of its language; else
// en-US; else none.
const ModelFolder* defaultModel(const std::map<std::string, ModelFolder>& models, std::string_view localeIdentifier);

}  // namespace mv::linux_platform::speech_internal
