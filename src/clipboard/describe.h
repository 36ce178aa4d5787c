#pragma once

#include <string>

#include "platform/pasteboard.h"

namespace mv {

// How the clipboard history shows one pasteboard content, and what identifies it.
struct ClipDescription {
  std::string preview;  // one line for the history menu
  std::string key;      // equal for contents the history treats as the same clip
};

// Files first, then non-empty plain text, then an image, else anything else. Reads the pasteboard
// only as far as that order needs:
//   files  "📄 x.txt, y z.png"                      key "f:" + the paths joined with "|"
//   text   the first 90 characters, whitespace collapsed  key "t:" + the text exactly as read
//   image  "🖼 Image"                              key "i:" + the change count
//   other  "Item"                                   key "o:" + the change count
ClipDescription describe(Pasteboard& pasteboard);

}  // namespace mv
