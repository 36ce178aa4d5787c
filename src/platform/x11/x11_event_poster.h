#pragma once

#include <functional>
#include <memory>

#include "platform/events.h"
#include "platform/main_queue.h"

namespace mv::linux_platform {

class X11Session;

// Posts the program's mouse and key events through XTest on the session's connection. Mouse
// events move the pointer to their location first; the tap's grabs are released around each
// event so that it reaches the application under the pointer. A button press goes out with its
// release when that is posted next, as one click. While another device (the user's mouse) holds
// its button down it waits, and what is posted after it waits behind it, with the event loop
// running; after ten seconds it is given up, with one line on standard error. Key events are translated from
// the program's keys and modifiers (translateKeyStroke); a key-down event that carries text
// types that text instead (the matching key-up types nothing). Bindings of spare keycodes made
// for typing are undone once typing has been quiet for a second, and when the poster goes.
//
// Key strokes follow the focused application's own keys (applicationKeysFor its WM_CLASS): a
// terminal gets its clipboard keys, and nothing that would reach it as a control character.
// Where its only paste key pastes PRIMARY, `textToPrimary` is called first to put the
// clipboard's text there; false (no text) leaves the stroke out.
std::unique_ptr<EventPoster> createX11EventPoster(X11Session& session, MainQueue& queue,
                                                  std::function<bool()> textToPrimary = {});

}  // namespace mv::linux_platform
