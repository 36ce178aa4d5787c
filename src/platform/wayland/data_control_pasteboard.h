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
// Another client's data is read when asked for, on the main thread, with a deadline
// (fd_reader.h): a client that sends nothing, or too much, is said once per copy on standard
// error, and neither it nor any other type of the same copy is asked for again. Data the agent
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
