#pragma once

#include <memory>
#include <string>

#include "platform/pasteboard.h"

namespace mv::linux_platform {
class WaylandConnection;
}

namespace mv::wayland {

// The general pasteboard on the Wayland compositor's CLIPBOARD through its data-control
// global, which serves clients without a surface or focus: the agent sees every copy as the
// compositor announces it (onChange), sets the clipboard for a paste, and learns of each read
// of its text (onTextRead) from the compositor's request for it. Type identifiers map to MIME
// types as mime_types.h says.
//
// Another client's copy is read whole as soon as it is offered, on a thread of its own
// (fd_reader.h), within the clip limits (clip_limits), and reported once it is in; until then,
// and when it did not come whole, the pasteboard holds none of it (holdsContent). A client that
// sends nothing, or too slowly, is said once per copy on standard error; one that sends too
// much, with --verbose. Marked content (a secret) is listed but not read. Data the agent
// offers is written without blocking, however slowly the reader takes it. Content marked to be
// kept from histories carries x-kde-passwordManagerHint: secret, as on X11.
//
// Clearing drops the agent's own content from the clipboard; another client's stays until the
// agent writes (data-control replaces the selection, it has no way to empty another's).
//
// On the agent's connection to the compositor, which must outlive it; when the compositor goes,
// the pasteboard drops what it held and stays empty. Null, with a one-line reason in `error`,
// when the compositor offers no data-control global (GNOME's does not) or no seat. Main thread
// only.
std::unique_ptr<Pasteboard> openDataControlPasteboard(linux_platform::WaylandConnection& connection,
                                                      std::string& error);

}  // namespace mv::wayland
