#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pasteboard.h"

namespace mv::wayland {

// The MIME types of the Wayland clipboard and the core's type identifiers, both ways, as the
// X11 pasteboard maps its targets:
//
//   public.utf8-plain-text          text/plain;charset=utf-8, UTF8_STRING, TEXT, STRING,
//                                   text/plain (all offered; the best one read)
//   public.png / public.tiff        image/png / image/tiff
//   public.file-url                 text/uri-list
//   org.nspasteboard.ConcealedType  x-kde-passwordManagerHint (any value)
//   anything else                   the same name
//
// The history's skip rules see the identifiers: a password manager's hint reads as concealed.

inline constexpr std::string_view kPasswordHint = "x-kde-passwordManagerHint";
inline constexpr std::string_view kUriList = "text/uri-list";

// A type under which clients offer plain text (the names X clients use too).
bool isTextMime(std::string_view mime);
std::string identifierForMime(std::string_view mime);

// The MIME types that carry an identifier's data, in the order a source offers them.
std::vector<std::string> mimesForIdentifier(std::string_view identifier);

// The text type worth reading among those offered, by preference: the UTF-8 ones first, then
// plain text, then Latin-1 (STRING) and TEXT, whose encoding nobody says. Null without text.
std::optional<std::string> bestTextMime(const std::vector<std::string>& offered);

// The text of a transfer of `mime` as UTF-8: STRING is Latin-1; other text is kept as it came
// when it is well-formed UTF-8, has invalid sequences replaced otherwise, and loses a leading
// byte order mark. Null for empty text.
Bytes textAsUtf8(std::string_view mime, std::string data);

// The identifiers of an offer's types, in its order and each once (so text once however many
// text types come); file URLs come from the uri-list's lines, read separately.
std::vector<std::string> identifiersForOffer(const std::vector<std::string>& mimes);

}  // namespace mv::wayland
