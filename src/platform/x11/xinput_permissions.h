#pragma once

#include <memory>
#include <string>

#include "platform/system.h"

namespace mv::desktop {

// The grants of a Linux desktop. Speech and microphone need none: their requests complete at
// once (a missing microphone shows when the audio engine starts). Input access needs no grant
// on X11 either, only a display that can do it: the process counts as trusted while the X
// display (`displayName`, or $DISPLAY when empty) is reachable and offers XInput 2.2 or later
// and XTest. Each check asks the server afresh, so a display that appears later is seen.
std::unique_ptr<Permissions> makeXInputPermissions(std::string displayName = {});

}  // namespace mv::desktop
