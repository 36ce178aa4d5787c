#pragma once

#include <string>

#include "platform/pasteboard.h"
#include "text/unicode.h"

namespace mv {

// What identifies a clip: its kind and a payload (a text clip's text, a file clip's paths, an
// image's or other clip's change count). The payload is shared, never copied: a text clip's is
// the pasteboard's own data. Two keys name the same clip when their kinds match and their
// payloads are the same text once normalized to NFC. The normalized payload's length and hash,
// worked out once when the key is made, settle a comparison of different clips without
// reading either text.
class ClipKey {
 public:
  enum class Kind : char { kFiles = 'f', kText = 't', kImage = 'i', kOther = 'o' };

  ClipKey(Kind kind, Bytes payload);

  Kind kind() const { return kind_; }
  const std::string& payload() const { return *payload_; }
  bool sameClip(const ClipKey& other) const;
  // The kind's letter, ':' and the payload ("t:hello"), as traces and dumps show a key. Makes a
  // copy of the payload.
  std::string str() const;

 private:
  Kind kind_;
  Bytes payload_;
  text::NfcDigest normalized_;
};

// How the clipboard history shows one pasteboard content, and what identifies it.
struct ClipDescription {
  std::string preview;  // one line for the history menu
  ClipKey key;          // the same clip for contents the history treats as one
};

// The first of these kinds that applies decides. Reads the pasteboard only as far as that needs.
//   files: preview "📄 " + the file names joined with ", "; key "f:" + the paths joined with "|"
//   text (non-empty plain text): preview its first 90 characters with whitespace collapsed;
//         key "t:" + the text exactly as read, shared with the pasteboard
//   image (PNG or TIFF): preview "🖼 Image"; key "i:" + the change count
//   anything else: preview "Item"; key "o:" + the change count
ClipDescription describe(Pasteboard& pasteboard);

}  // namespace mv
