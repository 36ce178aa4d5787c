#pragma once

#include <memory>
#include <string>

#include "platform/defaults.h"

namespace mv::linux_platform {

// The settings file: $XDG_CONFIG_HOME/murmurvane/murmurvane.ini, with ~/.config standing in for
// an unset or relative XDG_CONFIG_HOME, as the XDG base directory rules say.
std::string defaultSettingsPath();

// User defaults in an INI file, read through QSettings. INI keeps only text, so every value is
// written with its type in front ("bool:true", "double:0.35", "string:paste") and read back
// only as that type. A value written by hand without a type reads as the type asked for when
// it is one: true/false, yes/no, on/off or 1/0 in any case for a bool, a finite decimal number
// for a double, the text as written for a string. Anything else reads as missing and says so
// in one line on standard error, once per key and value: a value of another type, a tagged or
// untagged text that does not read as the type asked for, a value QSettings makes into neither
// text nor a list of texts, a number outside its setting's range (holdDelay: 0.15 to 5 seconds;
// speechThreads: 0 to 64), NaN and infinities included. A file that is there but cannot be read
// reads as empty, said once.
//
// Every write reaches the file at once, so a value survives a restart and another process sees
// it. A write changes only the line of its key in the general section (or adds one), leaving
// every other byte as it was, and replaces the file whole: a new file beside it, flushed, then
// renamed over it (over the file a symbolic link leads to, not the link). A write that fails
// leaves the file as it was (one that cannot be read is never replaced), keeps the value for
// the life of the store, and says so on standard error and to the write failures' observer.
std::unique_ptr<Defaults> createQtDefaults(const std::string& iniPath);

}  // namespace mv::linux_platform
