#pragma once

#include <memory>

#include "platform/events.h"
#include "platform/main_queue.h"

namespace mv::linux_platform {

class X11Session;

// The session-wide tap on X11.
//
// A passive, asynchronous grab of the middle button on the root window (for each combination
// of Lock and NumLock) brings every middle press, drag and release to the tap; while that grab
// is active, left presses and releases (the chord) come too. XInput raw events show left
// presses everywhere else; those are delivered but can never be swallowed. Escape is grabbed
// exactly while the key interest names it.
//
// What the callback swallows goes nowhere. A grabbed press it lets through is handed to the
// application under the pointer, together with its release, when that release comes: the X
// server lets no client give a pressed button away without a synchronous grab, which would
// freeze the pointer. Events the program posted itself carry kSyntheticMarker.
//
// The tap reports the server's refusals as the tap being turned off: a middle-button grab that
// another client holds (BadAccess) as kTapDisabledByTimeout, with one line on standard error
// and a quiet retry every few seconds; a pointer grab lost to another client while the middle
// button is down as kTapDisabledByUserInput. Everything else keeps working meanwhile.
std::unique_ptr<EventTapService> createX11EventTapService(X11Session& session, MainQueue& queue);

}  // namespace mv::linux_platform
