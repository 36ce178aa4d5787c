#pragma once

#include <memory>
#include <string>

#include "platform/system.h"

namespace mv::desktop {

// The login item as an XDG autostart entry, $XDG_CONFIG_HOME/autostart/murmurvane.desktop
// ($HOME/.config when XDG_CONFIG_HOME is unset or relative), read afresh at every call. The
// entry starts `executablePath`, which must be absolute: by its name when the first program of
// that name on PATH (when the entry is written) is that same file, else by its path. Enabled means: the file exists, was
// written by the program, and the user has not switched it off (Hidden=true, or
// X-GNOME-Autostart-enabled=false). Needs no display.
std::unique_ptr<LoginItems> makeXdgLoginItems(std::string executablePath);
// The same for the running program's own binary.
std::unique_ptr<LoginItems> makeXdgLoginItems();

// `path` as one argument of a desktop entry's Exec key, as the file holds it: quoted, with the
// characters the quoting rules reserve escaped, % doubled, then escaped as a string value.
std::string desktopExecArgument(const std::string& path);

}  // namespace mv::desktop
