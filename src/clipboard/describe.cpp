#include "clipboard/describe.h"

#include "text/unicode.h"

namespace mv {

namespace {
constexpr size_t kPreviewCharacters = 90;
constexpr std::string_view kFileMark = "\xF0\x9F\x93\x84 ";   // U+1F4C4 PAGE FACING UP
constexpr std::string_view kImage = "\xF0\x9F\x96\xBC Image";  // U+1F5BC FRAME WITH PICTURE
}  // namespace

ClipDescription describe(Pasteboard& pasteboard) {
  if (auto files = pasteboard.fileURLs(); files && !files->empty()) {
    ClipDescription d{std::string(kFileMark), "f:"};
    for (size_t i = 0; i < files->size(); ++i) {
      if (i > 0) {
        d.preview += ", ";
        d.key += '|';
      }
      d.preview += (*files)[i].lastPathComponent;
      d.key += (*files)[i].path;
    }
    return d;
  }
  if (auto text = pasteboard.stringForType(pasteboard_type::kString); text && !text->empty()) {
    return {text::firstGraphemes(text::collapseWhitespace(*text), kPreviewCharacters), "t:" + *text};
  }
  if (pasteboard.availableType({pasteboard_type::kPNG, pasteboard_type::kTIFF})) {
    return {std::string(kImage), "i:" + std::to_string(pasteboard.changeCount())};
  }
  return {"Item", "o:" + std::to_string(pasteboard.changeCount())};
}

}  // namespace mv
