#pragma once

#include <memory>

#include "platform/events.h"
#include "platform/main_queue.h"

namespace mv::linux_platform {

class X11Session;

// The session-wide tap on X11.
//
// A passive, synchronous grab of the middle button on the root window (for each combination of
// Lock and NumLock) brings every middle press to the tap with the pointer frozen: applications
// see nothing of the pointer until the filter has decided. Meanwhile XInput raw events, which a
// freeze does not hold back, tell the filter what the pointer does: the motion (a drag?), a
// left click (the chord), the release (a click). A press that the filter lets through, at once
// or later (letPressThrough), is replayed by the server as if nobody had looked, with all that
// followed it: the application gets the user's own click or drag. A press it keeps
// (keepPress) thaws the pointer under our grab, whose events then come to the tap; left
// presses and releases (the chord) come too. Chords in a burst come to the filter one by one,
// each toggling the palette once, none of their buttons reaching an application. XInput raw events show left presses everywhere
// else; those are delivered but can never be swallowed. Escape is grabbed exactly while the key
// interest names it.
//
// What the callback swallows goes nowhere. A press it lets through while our grab holds the
// pointer (a left click during a recording) is handed to the application under the pointer,
// together with its release, when that release comes. A released press goes on only at a
// moment when none of the user's devices holds a button pressed or released behind it (the
// server would drop a queued release otherwise, and the next press with it), so that clicks
// faster than the tap can answer still arrive, each the user's own: a middle click's next
// one, a palette key's click right behind the chord. Events the program posted itself carry kSyntheticMarker.
//
// The tap reports the server's refusals as the tap being turned off: a middle-button grab that
// another client holds (BadAccess) as kTapStalled, with one line on standard error and a quiet
// retry every few seconds; a pointer grab lost to another client while the middle button is
// down as kTapPreempted. Everything else keeps working meanwhile.
std::unique_ptr<EventTapService> createX11EventTapService(X11Session& session, MainQueue& queue);

}  // namespace mv::linux_platform
