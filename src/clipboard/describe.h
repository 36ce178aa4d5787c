#pragma once

#include <string>

#include "platform/pasteboard.h"

namespace mv {

// How the clipboard history shows one pasteboard content, and what identifies it.
struct ClipDescription {
  std::string preview;  // one line for the history menu
  std::string key;      // equal for contents the history treats as the same clip
};

// The first of these kinds that applies decides. Reads the pasteboard only as far as that needs.
//   files: preview "📄 " + the file names joined with ", "; key "f:" + the paths joined with "|"
//   text (non-empty plain text): preview its first 90 characters with whitespace collapsed;
//         key "t:" + the text exactly as read
//   image (PNG or TIFF): preview "🖼 Image"; key "i:" + the change count
//   anything else: preview "Item"; key "o:" + the change count
ClipDescription describe(Pasteboard& pasteboard);

}  // namespace mv
