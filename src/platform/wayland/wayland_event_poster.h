#pragma once

#include <functional>
#include <memory>

#include "platform/events.h"
#include "platform/x11/x11_keys.h"

namespace mv::linux_platform {

class VirtualKeyboard;

// Posts the program's key events through the compositor's virtual keyboard, which reaches
// native Wayland windows as well as XWayland's, with a keymap made for the text at hand
// (TypingKeymap): a key-down event that carries text types exactly that text, in one run, and
// its key-up types nothing. A key stroke goes out as its key with the modifiers held by the
// keyboard's modifiers request around it, translated as the X11 poster translates it, for the
// application whose keys `focusedKeys` gives (null: an ordinary application, also for every
// native window, which the X server cannot name); a stroke that pastes PRIMARY first calls
// `textToPrimary`, and false leaves it out. Mouse events, the focus questions and the events'
// making go to `other`, which must outlive the poster.
std::unique_ptr<EventPoster> createWaylandKeyPoster(std::unique_ptr<VirtualKeyboard> keyboard, EventPoster& other,
                                                    std::function<const ApplicationKeys*()> focusedKeys,
                                                    std::function<bool()> textToPrimary);

}  // namespace mv::linux_platform
