#pragma once

// How a Whisper model's output is decoded, from its generation_config.json: the prompt's
// special tokens, the tokens never or never first emitted, the languages the model speaks.
// Nothing here is a property of one model written into the code.

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/speech/whisper/tokenizer.h"

namespace mv::whisper {

struct DecodingRules {
  int startOfTranscript = 0;  // decoder_start_token_id
  int endOfText = 0;          // eos_token_id
  int noTimestamps = 0;       // no_timestamps_token_id
  std::optional<int> transcribe;  // task_to_id["transcribe"]; multilingual models only
  std::optional<int> noSpeech;    // "<|nospeech|>" or "<|nocaptions|>", whichever the vocabulary has
  std::optional<int> firstTimestamp;  // "<|0.00|>": every id from it on is a timestamp
  std::map<std::string, int> languages;  // "de" -> id of "<|de|>"; empty for an English-only model
  std::vector<int> suppress;       // suppress_tokens
  std::vector<int> beginSuppress;  // begin_suppress_tokens
  int maxLength = 448;             // max_length: prompt and output together
  bool multilingual() const { return !languages.empty(); }

  // Empty, with `error` set, when generation_config.json is missing or lacks what decoding
  // needs.
  static std::optional<DecodingRules> load(const std::filesystem::path& folder, const Tokenizer& tokenizer,
                                           std::string& error);

  // The decoder's prompt for transcribing without timestamps: start of transcript, then on a
  // multilingual model the language's token (`language` must be one of `languages`, else
  // English) and the transcribe token, then no-timestamps.
  std::vector<int> prompt(std::string_view language) const;

  // Sets to -infinity the logits of tokens that may not come at this step: the suppressed
  // ones, the begin-suppressed ones as the first generated token, special tokens other than
  // end of text (no timestamps are decoded).
  void suppressLogits(std::span<float> logits, size_t generated) const;

 private:
  std::vector<int> never_;    // special tokens other than end of text, and ids without a token
  int vocabularySize_ = -1;   // the tokenizer's size(); -1 for rules not made by load()
};

// The text's length in bytes over its zlib-compressed length (level 9): a high ratio (above
// 2.4) marks a repetition loop.
double compressionRatio(std::string_view text);

}  // namespace mv::whisper
