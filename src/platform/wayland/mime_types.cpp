/*
 * Translates between the MIME type names of a Wayland clipboard offer and the pasteboard's type
 * identifiers, and turns received text into UTF-8. For incoming data, identifiersForOffer maps the
 * offer through identifierForMime, bestTextMime picks the text type to read, and textAsUtf8
 * decodes by that type's name. For outgoing data, mimesForIdentifier gives the names to offer. The
 * functions share only the constant name lists.
 */
#include "platform/wayland/mime_types.h"

#include <algorithm>
#include <cctype>

#include "text/unicode.h"

namespace mv::wayland {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Offered for text, in this order; read in kReadOrder's.
constexpr std::string_view kTextMimes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "TEXT", "STRING",
                                           "text/plain"};
// Holds the same names as kTextMimes: one listed only there would count as text, yet bestTextMime
// would not find it.
constexpr std::string_view kReadOrder[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING",
                                           "TEXT"};

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool isTextMime(std::string_view mime) {
  return std::any_of(std::begin(kTextMimes), std::end(kTextMimes), [&](std::string_view t) { return sameName(t, mime); });
}

std::string identifierForMime(std::string_view mime) {
  if (isTextMime(mime)) return std::string(pasteboard_type::kString);
  if (mime == "image/png") return std::string(pasteboard_type::kPNG);
  if (mime == "image/tiff") return std::string(pasteboard_type::kTIFF);
  if (mime == kUriList) return std::string(pasteboard_type::kFileURL);
  if (mime == kPasswordHint) return std::string(pasteboard_type::kConcealed);
  return std::string(mime);
}

std::vector<std::string> mimesForIdentifier(std::string_view identifier) {
  if (identifier == pasteboard_type::kString) return {std::begin(kTextMimes), std::end(kTextMimes)};
  if (identifier == pasteboard_type::kPNG) return {"image/png"};
  if (identifier == pasteboard_type::kTIFF) return {"image/tiff"};
  if (identifier == pasteboard_type::kFileURL) return {std::string(kUriList)};
  if (identifier == pasteboard_type::kConcealed) return {std::string(kPasswordHint)};
  if (identifier.empty()) return {};
  return {std::string(identifier)};
}

std::optional<std::string> bestTextMime(const std::vector<std::string>& offered) {
  for (std::string_view wanted : kReadOrder) {
    for (const std::string& mime : offered) {
      // Returns the offered spelling, so the name still matches what the source announced.
      if (sameName(mime, wanted)) return mime;
    }
  }
  return std::nullopt;
}

Bytes textAsUtf8(std::string_view mime, std::string data) {
  if (data.empty()) return nullptr;
  if (sameName(mime, "STRING")) {
    std::u16string units(data.begin(), data.end());
    // The constructor may sign-extend byte 0xE9 to 0xFFE9; this overwrites it with 0x00E9, the
    // byte's Latin-1 code point.
    for (size_t i = 0; i < data.size(); ++i) units[i] = static_cast<unsigned char>(data[i]);
    return makeBytes(text::toUtf8(units));
  }
  if (data.starts_with(kByteOrderMark)) data.erase(0, kByteOrderMark.size());
  // Text that was nothing but the mark counts as empty too.
  if (data.empty()) return nullptr;
  if (text::isWellFormedUtf8(data)) return makeBytes(std::move(data));
  return makeBytes(text::toUtf8(text::toUtf16(data)));
}

std::vector<std::string> identifiersForOffer(const std::vector<std::string>& mimes) {
  std::vector<std::string> out;
  for (const std::string& mime : mimes) {
    if (mime.empty()) continue;
    std::string id = identifierForMime(mime);
    // Offered UTF8_STRING, image/png, text/plain, the result is the string identifier, then PNG.
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  }
  return out;
}

}  // namespace mv::wayland
