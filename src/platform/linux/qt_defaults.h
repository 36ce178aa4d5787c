#pragma once

#include <memory>
#include <string>

#include "platform/defaults.h"

namespace mv::linux_platform {

// The settings file: $XDG_CONFIG_HOME/murmurvane/murmurvane.ini, with ~/.config standing in for
// an unset or relative XDG_CONFIG_HOME, as the XDG base directory rules say.
std::string defaultSettingsPath();

// User defaults in an INI file through QSettings. INI keeps only text, so every value is
// written with its type in front ("bool:true", "double:0.35", "string:paste") and read back
// only as that type; a value of another type, a line without a known type, or a number that
// does not parse reads as missing. Every write reaches the file at once, so a value survives
// a restart and another process sees it.
std::unique_ptr<Defaults> createQtDefaults(const std::string& iniPath);

}  // namespace mv::linux_platform
