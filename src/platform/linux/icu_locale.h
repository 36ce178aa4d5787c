#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/locale.h"

namespace mv::linux_platform {

// The locale identifier the program uses for ICU's default locale name: "en_US_POSIX" and the
// POSIX "C" locale (which ICU may also report as "c" or "posix"), and an empty name, stand for
// the platform's plain default "en_US"; any other name passes through with its keywords
// ("@calendar=...") removed.
std::string normalizedLocaleIdentifier(std::string_view icuName);

// The current locale from ICU's default (which ICU takes from LC_ALL, LC_MESSAGES and LANG),
// display names in that locale.
std::unique_ptr<LocaleService> createIcuLocale();

}  // namespace mv::linux_platform
