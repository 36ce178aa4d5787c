#pragma once

// A Whisper model's tokenizer, read from the model's own files: vocab.json (byte-level BPE
// tokens), added_tokens.json and/or tokenizer.json's "added_tokens" (the special tokens).

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mv::whisper {

class Tokenizer {
 public:
  // Empty, with `error` saying why in one sentence, when the files are missing or unreadable.
  static std::optional<Tokenizer> load(const std::filesystem::path& folder, std::string& error);

  // A token's id by its text ("<|en|>", "<|notimestamps|>"), or empty.
  std::optional<int> id(std::string_view token) const;
  // A token's text as the vocabulary spells it, or empty for an id it does not have.
  std::optional<std::string> token(int id) const;
  // True for added (special) tokens, timestamps among them.
  bool isSpecial(int id) const;
  // One more than the largest id.
  int size() const;

  // The text of `ids`: special tokens left out, byte-level BPE undone; bytes that do not form
  // UTF-8 (a character cut between tokens) become U+FFFD.
  std::string decode(std::span<const int> ids) const;

 private:
  std::vector<std::string> tokens_;  // by id; raw byte strings, BPE undone
  std::vector<bool> special_;
  std::unordered_map<std::string, int> ids_;  // the vocabulary's own spellings
  std::vector<std::string> spellings_;
  std::vector<bool> present_;  // ids that some file names
};

}  // namespace mv::whisper
