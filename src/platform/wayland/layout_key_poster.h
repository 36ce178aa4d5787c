#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/events.h"
#include "platform/wayland/layout_keys.h"

namespace mv::linux_platform {

// Posts the program's key events as presses of a keyboard with the session's layout (`key`
// sends one kernel key code down or up), where the compositor offers no virtual keyboard of
// its own (GNOME): each character of a text as the layout types it, with the modifier keys its
// level needs. Characters the layout has no key for are left out and the rest typed; the first
// time a character is left out, one line names it and the layout. Key strokes are translated
// as createWaylandKeyPoster translates them and pressed on the layout's keys; mouse events, the
// focus questions and the events' making go to `other`, which must outlive the poster.
//
// The compositor's buffer of a kernel keyboard holds 64 events, 32 key frames: what comes on
// top of a full buffer is dropped, and the compositor then loses keys by the dozen. So after at
// most kUnreadKeyFrames frames, and after the last of every post, `read` is called, which
// returns once the compositor has read the frames sent so far (WaylandConnection::sync: the
// compositor reads its devices and its clients in one loop). It is called from within event
// handlers too, a palette key's press among them.
inline constexpr int kUnreadKeyFrames = 16;
std::unique_ptr<EventPoster> createLayoutKeyPoster(std::function<void(uint32_t code, bool down)> key,
                                                   std::function<void()> read,
                                                   std::unique_ptr<LayoutKeys> layout, LayoutName layoutName,
                                                   EventPoster& other,
                                                   std::function<const ApplicationKeys*()> focusedKeys,
                                                   std::function<bool()> textToPrimary);

}  // namespace mv::linux_platform
