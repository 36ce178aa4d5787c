#pragma once

#include "platform/words.h"

namespace mv::desktop {

// The words of a Linux desktop: palette captions that say what a key sends here (Ctrl, Alt,
// Super, Home, Alt+Tab...), and texts that point to what a Linux user can do (the speech model
// package, the help page, the autostart entry). Every HUD text fits the HUD.
const Words& linuxWords();

}  // namespace mv::desktop
