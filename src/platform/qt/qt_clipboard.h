#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pasteboard.h"

namespace mv::desktop {

// The general pasteboard on the X11 CLIPBOARD selection (PRIMARY is left alone), through
// QClipboard. Type identifiers map to MIME types both ways:
//
//   public.utf8-plain-text          text/plain;charset=utf-8, UTF8_STRING (and Qt's text/plain)
//   public.png / public.tiff        image/png / image/tiff
//   public.file-url                 text/uri-list, one item per URL
//   org.nspasteboard.ConcealedType  x-kde-passwordManagerHint (any value)
//   anything else                   the same name
//
// The change count moves on at every change of the selection's owner, ours or another
// client's. Another client's copy is read whole at once on a thread and an X connection of its
// own, within the clip limits (clip_limits), and the change is reported (onChange) once it is
// in; until then, and when it did not come whole, the pasteboard holds none of it
// (holdsContent). Marked content (a secret) is listed but not read. Content the
// program owns at exit is handed to a running clipboard manager by Qt (SAVE_TARGETS) when the
// QApplication ends. Needs a QGuiApplication; main thread only.
//
// `shared`: false where the desktop does not share this CLIPBOARD with its native windows
// (sharedWithApplications).
std::unique_ptr<Pasteboard> makeQtPasteboard(bool shared = true);

// Offers the text on `pasteboard` (the CLIPBOARD) as the PRIMARY selection too, for an
// application whose only paste key pastes PRIMARY. False when there is no text to offer.
bool offerTextAsPrimary(Pasteboard& pasteboard);

// A file URL item's data as a line of a text/uri-list: a path becomes a file:// URL with
// escapes, a URL stays as it is.
std::string fileURLLine(const std::string& data);
// A local file URL (empty or localhost host) or an absolute path, decoded; null otherwise.
std::optional<FileURL> parseFileURL(const std::string& data);

// What the program's own pasteboards share. The items they keep for what they are asked to
// write: the text as one item, or copies of the items, data for data.
std::shared_ptr<const StoredPasteboardItem> storedText(std::string_view text);
std::vector<std::shared_ptr<const StoredPasteboardItem>> storedCopies(const std::vector<PasteboardItemRef>& items);
// What they read from the items they have: the file URLs among them (null for none), the
// first item's data of `type`, the first of `wanted` that `offered` names.
std::optional<std::vector<FileURL>> fileURLsIn(const std::vector<PasteboardItemRef>& items);
std::optional<std::string> stringIn(const std::vector<PasteboardItemRef>& items, std::string_view type);
std::optional<std::string> firstOffered(const std::vector<std::string>& offered,
                                        const std::vector<std::string_view>& wanted);

}  // namespace mv::desktop
