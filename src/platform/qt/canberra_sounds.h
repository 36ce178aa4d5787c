#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "platform/sounds.h"

namespace mv::desktop {

// System sounds through libcanberra and the freedesktop sound theme. play() only queues: a
// worker thread of its own connects to the sound server and plays, so the caller never waits,
// not even for a server that hangs. Without a server or theme nothing is heard; with the
// libraries' messages on (--verbose) one line on standard error says why.
std::unique_ptr<Sounds> makeCanberraSounds();

// The sound-theme event that stands for a named system sound, or null for a name the program
// does not use.
std::optional<std::string_view> canberraEventFor(std::string_view name);

}  // namespace mv::desktop
