#include "clipboard/describe.h"

#include "text/unicode.h"

namespace mv {

namespace {

constexpr size_t kPreviewCharacters = 90;
constexpr size_t kFirstPreviewBytes = 512;
constexpr std::string_view kFileMark = "\xF0\x9F\x93\x84 ";   // U+1F4C4 PAGE FACING UP
constexpr std::string_view kImage = "\xF0\x9F\x96\xBC Image";  // U+1F5BC FRAME WITH PICTURE

bool isTrailByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The last offset at or before `at` where a character starts, however ill-formed the text: a
// byte that is no trail byte always starts one, and so does the fourth trail byte in a row.
size_t characterStart(std::string_view s, size_t at) {
  size_t start = at;
  for (int back = 0; back < 3 && start > 0 && isTrailByte(s[start]); ++back) --start;
  return isTrailByte(s[start]) ? at : start;
}

// The first characters of the text with its whitespace collapsed. Collapsing a prefix that ends
// where a character starts gives a prefix of the collapsed whole; once that holds more than the
// characters wanted, the boundary after the last of them is one of the whole as well. So a clip
// of any size costs about as much as its start.
std::string preview(std::string_view text) {
  for (size_t length = kFirstPreviewBytes; length < text.size(); length *= 2) {
    std::string collapsed = text::collapseWhitespace(text.substr(0, characterStart(text, length)));
    if (text::graphemeCount(collapsed) > kPreviewCharacters) return text::firstGraphemes(collapsed, kPreviewCharacters);
  }
  return text::firstGraphemes(text::collapseWhitespace(text), kPreviewCharacters);
}

}  // namespace

ClipKey::ClipKey(Kind kind, Bytes payload)
    : kind_(kind), payload_(payload ? std::move(payload) : makeBytes({})), normalized_(text::nfcDigest(*payload_)) {}

bool ClipKey::sameClip(const ClipKey& other) const {
  if (kind_ != other.kind_ || normalized_ != other.normalized_) return false;
  return payload_ == other.payload_ || text::canonicallyEqual(*payload_, *other.payload_);
}

std::string ClipKey::str() const {
  std::string out{static_cast<char>(kind_), ':'};
  return out + *payload_;
}

ClipDescription describe(Pasteboard& pasteboard) {
  if (auto files = pasteboard.fileURLs(); files && !files->empty()) {
    std::string preview(kFileMark);
    std::string paths;
    for (size_t i = 0; i < files->size(); ++i) {
      if (i > 0) {
        preview += ", ";
        paths += '|';
      }
      preview += (*files)[i].lastPathComponent;
      paths += (*files)[i].path;
    }
    return {std::move(preview), ClipKey(ClipKey::Kind::kFiles, makeBytes(std::move(paths)))};
  }
  if (Bytes text = pasteboard.dataForType(pasteboard_type::kString); text && !text->empty()) {
    return {preview(*text), ClipKey(ClipKey::Kind::kText, std::move(text))};
  }
  auto count = [&] { return makeBytes(std::to_string(pasteboard.changeCount())); };
  if (pasteboard.availableType({pasteboard_type::kPNG, pasteboard_type::kTIFF})) {
    return {std::string(kImage), ClipKey(ClipKey::Kind::kImage, count())};
  }
  return {"Item", ClipKey(ClipKey::Kind::kOther, count())};
}

}  // namespace mv
