/*
 * Reads a Whisper model's generation_config.json into the rules a decoder follows, and applies
 * them while it runs. Loading checks each id against the tokenizer or an integer range and stops
 * at the first bad entry with a message in `error`. The loaded rules then give the token prefix
 * that opens a transcript and mask logits before a token is picked, using lists prepared once at
 * load. A separate measure tells how repetitive a decoded text is from how well zlib packs it.
 */
#include "platform/speech/whisper/decoding_rules.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

namespace mv::whisper {

namespace {

using nlohmann::json;

// A token id in the config: an integer the tokenizer knows. Generation configs may give a list
// where one id is meant (eos_token_id); its first entry is the one decoding stops at.
std::optional<int> readId(const json& config, const char* key, const Tokenizer& tokenizer, const std::string& file,
                          bool required, std::string& error) {
  // The key is looked up before `config[key]` because operator[] on a const json object requires
  // the key to exist.
  if (!config.contains(key) || config[key].is_null()) {
    if (required) error = file + " has no " + key;
    return std::nullopt;
  }
  const json* value = &config[key];
  // An empty array is left as it is and fails the integer test below, so it is reported as not a
  // token id.
  if (value->is_array() && !value->empty()) value = &(*value)[0];
  if (!value->is_number_integer()) {
    error = file + "'s " + key + " is not a token id";
    return std::nullopt;
  }
  const auto id = value->get<int64_t>();
  // The range is tested on the 64-bit value first, so the cast to int cannot lose bits. An id
  // inside the range that has no token is refused too.
  if (id < 0 || id >= tokenizer.size() || !tokenizer.token(static_cast<int>(id))) {
    error = file + "'s " + key + " (" + std::to_string(id) + ") is not a token of the vocabulary";
    return std::nullopt;
  }
  return static_cast<int>(id);
}

// A list of token ids; missing or null is empty. Ids past the vocabulary are kept (they only
// ever suppress logits a model has no token for).
bool readIds(const json& config, const char* key, const std::string& file, std::vector<int>& out,
             std::string& error) {
  out.clear();
  if (!config.contains(key) || config[key].is_null()) return true;
  const json& list = config[key];
  if (!list.is_array()) {
    error = file + "'s " + key + " is not a list of token ids";
    return false;
  }
  for (const json& v : list) {
    // One bad entry, such as -1, refuses the whole list. `out` may then hold the entries before
    // it, which is harmless as load() drops the rules.
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > std::numeric_limits<int>::max()) {
      error = file + "'s " + key + " has an entry that is not a token id";
      return false;
    }
    out.push_back(static_cast<int>(v.get<int64_t>()));
  }
  return true;
}

}  // namespace

std::optional<DecodingRules> DecodingRules::load(const std::filesystem::path& folder, const Tokenizer& tokenizer,
                                                 std::string& error) {
  const auto path = folder / "generation_config.json";
  const std::string file = path.string();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + file;
    return std::nullopt;
  }
  // With exceptions turned off, malformed JSON comes back as a discarded value, tested next,
  // instead of throwing.
  const json config = json::parse(in, nullptr, false);
  if (config.is_discarded() || !config.is_object()) {
    error = file + " is not a JSON object";
    return std::nullopt;
  }

  DecodingRules rules;
  const auto start = readId(config, "decoder_start_token_id", tokenizer, file, true, error);
  if (!start) return std::nullopt;
  const auto end = readId(config, "eos_token_id", tokenizer, file, true, error);
  if (!end) return std::nullopt;
  const auto noTimestamps = readId(config, "no_timestamps_token_id", tokenizer, file, true, error);
  if (!noTimestamps) return std::nullopt;
  rules.startOfTranscript = *start;
  rules.endOfText = *end;
  rules.noTimestamps = *noTimestamps;

  if (!readIds(config, "suppress_tokens", file, rules.suppress, error)) return std::nullopt;
  if (!readIds(config, "begin_suppress_tokens", file, rules.beginSuppress, error)) return std::nullopt;

  if (config.contains("max_length") && !config["max_length"].is_null()) {
    const json& v = config["max_length"];
    // Accepts 2 to 1,048,576; when the key is missing or null the default of the rules stands.
    if (!v.is_number_integer() || v.get<int64_t>() < 2 || v.get<int64_t>() > (1 << 20)) {
      error = file + "'s max_length is not a positive token count";
      return std::nullopt;
    }
    rules.maxLength = static_cast<int>(v.get<int64_t>());
  }

  // lang_to_id: {"<|en|>": 50259, ...}; absent (or empty) on an English-only model.
  if (config.contains("lang_to_id") && !config["lang_to_id"].is_null()) {
    const json& languages = config["lang_to_id"];
    if (!languages.is_object()) {
      error = file + "'s lang_to_id is not an object of language tokens and ids";
      return std::nullopt;
    }
    for (const auto& [spelling, id] : languages.items()) {
      // Stricter than the suppress lists: prompt() feeds these ids to the model, so each must be a
      // real token.
      if (!id.is_number_integer() || id.get<int64_t>() < 0 || id.get<int64_t>() >= tokenizer.size() ||
          !tokenizer.token(static_cast<int>(id.get<int64_t>()))) {
        error = file + "'s lang_to_id gives " + spelling + " an id that is not a token of the vocabulary";
        return std::nullopt;
      }
      std::string code = spelling;
      // "<|en|>" has 6 characters, so substr(2, 2) leaves "en". The length test keeps "<||>" from
      // becoming an empty code; a spelling without the markers is kept whole.
      if (code.size() > 4 && code.starts_with("<|") && code.ends_with("|>")) code = code.substr(2, code.size() - 4);
      rules.languages[code] = static_cast<int>(id.get<int64_t>());
    }
  }
  if (rules.multilingual()) {
    if (!config.contains("task_to_id") || !config["task_to_id"].is_object()) {
      error = file + " has lang_to_id but no task_to_id";
      return std::nullopt;
    }
    const auto transcribe = readId(config["task_to_id"], "transcribe", tokenizer, file, true, error);
    if (!transcribe) {
      // Replaces the message from readId(), which would not say that the key sits inside
      // task_to_id.
      error = file + "'s task_to_id has no valid transcribe token";
      return std::nullopt;
    }
    rules.transcribe = *transcribe;
  }

  rules.noSpeech = tokenizer.id("<|nospeech|>");
  // An alternative spelling of the same token. A vocabulary with neither still loads, with
  // noSpeech left empty.
  if (!rules.noSpeech) rules.noSpeech = tokenizer.id("<|nocaptions|>");
  rules.firstTimestamp = tokenizer.id("<|0.00|>");

  // What suppressLogits() takes out besides the config's lists: special tokens other than end
  // of text, and ids without a token.
  for (int id = 0; id < tokenizer.size(); ++id) {
    // End of text must stay out of never_, or suppressLogits() would mask it at every step and
    // decoding could not end by itself.
    if (id == rules.endOfText) continue;
    if (tokenizer.isSpecial(id) || !tokenizer.token(id)) rules.never_.push_back(id);
  }
  rules.vocabularySize_ = tokenizer.size();
  return rules;
}

// Order matters: start, language, task, then no-timestamps, the last three following the start
// token as the model expects. An unknown language falls back to "en", then to the language with
// the lowest id. That last step dereferences the result, so multilingual() must hold only when
// `languages` has an entry.
std::vector<int> DecodingRules::prompt(std::string_view language) const {
  std::vector<int> ids{startOfTranscript};
  if (multilingual()) {
    auto it = languages.find(std::string(language));
    if (it == languages.end()) it = languages.find("en");
    if (it == languages.end()) {
      // A multilingual model without English: its first language.
      it = std::min_element(languages.begin(), languages.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; });
    }
    ids.push_back(it->second);
    if (transcribe) ids.push_back(*transcribe);
  }
  ids.push_back(noTimestamps);
  return ids;
}

// Minus infinity gives a token zero probability after a softmax. `generated` counts the tokens
// produced so far, so beginSuppress applies to the first one alone.
void DecodingRules::suppressLogits(std::span<float> logits, size_t generated) const {
  constexpr float kNever = -std::numeric_limits<float>::infinity();
  const auto size = static_cast<int64_t>(logits.size());
  auto drop = [&](int id) {
    // The bounds test is needed because readIds() keeps ids past the vocabulary, which may also
    // lie past the logits.
    if (id >= 0 && id < size) logits[static_cast<size_t>(id)] = kNever;
  };
  for (int id : suppress) drop(id);
  if (generated == 0) {
    for (int id : beginSuppress) drop(id);
  }
  for (int id : never_) drop(id);
  // Logits past the vocabulary (a model's padded output) have no token to emit.
  if (vocabularySize_ >= 0) {
    // With 5 tokens and 8 logits, this masks ids 5, 6 and 7.
    for (int64_t id = vocabularySize_; id < size; ++id) logits[static_cast<size_t>(id)] = kNever;
  }
}

// Text bytes divided by compressed bytes: 300 bytes packed into 60 give 5.0, and repeated phrases
// push the value up. Very short text can fall below 1 because of zlib's own overhead. 0.0 stands
// for empty text or a failed compression.
double compressionRatio(std::string_view text) {
  if (text.empty()) return 0.0;
  // compressBound() is the worst-case size, so the buffer has room for any result. compress2()
  // takes `length` as the capacity and overwrites it with the bytes written, which the ratio uses.
  uLongf length = compressBound(static_cast<uLong>(text.size()));
  std::vector<Bytef> buffer(length);
  if (compress2(buffer.data(), &length, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                9) != Z_OK ||
      length == 0) {
    return 0.0;
  }
  return static_cast<double>(text.size()) / static_cast<double>(length);
}

}  // namespace mv::whisper
