#include "platform/speech/whisper/tokenizer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

namespace mv::whisper {

namespace {

using nlohmann::json;

// No Whisper vocabulary comes near this; an id past it is a damaged file, not a table to allocate.
constexpr int64_t kMaxId = 1 << 22;

// GPT-2's byte-level alphabet: the printable bytes ('!'..'~', '¡'..'¬', '®'..'ÿ') stand for
// themselves, the other 68 for the code points 256, 257, ... in the order of their byte values.
// The inverse: code point -> byte, or -1.
const std::array<int, 324>& unicodeToByte() {
  static const std::array<int, 324> table = [] {
    std::array<int, 324> t{};
    t.fill(-1);
    int next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      t[static_cast<size_t>(printable ? b : next++)] = b;
    }
    return t;
  }();
  return table;
}

// The next code point of well-formed UTF-8 (nlohmann's parser only gives well-formed strings),
// advancing `i`.
char32_t nextCodePoint(std::string_view s, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
  ++i;
  for (; extra > 0 && i < s.size(); --extra, ++i) cp = (cp << 6) | (byte(i) & 0x3F);
  return cp;
}

// A vocabulary spelling in byte-level characters as the raw bytes it stands for. A character
// outside the alphabet (none in a well-formed file) is kept as its own UTF-8.
std::string bytesOf(std::string_view spelling) {
  const auto& table = unicodeToByte();
  std::string out;
  out.reserve(spelling.size());
  for (size_t i = 0; i < spelling.size();) {
    const size_t start = i;
    const char32_t cp = nextCodePoint(spelling, i);
    if (cp < table.size() && table[cp] >= 0) {
      out.push_back(static_cast<char>(table[cp]));
    } else {
      out.append(spelling.substr(start, i - start));
    }
  }
  return out;
}

// Whisper's special tokens are spelled <|...|>: its own and those of the GPT-2 vocabulary it
// extends (<|endoftext|>, which multilingual vocab.json files list among the ordinary tokens).
bool looksSpecial(std::string_view spelling) {
  return spelling.size() > 4 && spelling.starts_with("<|") && spelling.ends_with("|>");
}

// The longest prefix of `s` at `i` that begins a well-formed UTF-8 sequence, as Unicode's
// "maximal subpart" practice (and Python's errors="replace") counts it: 0 for a byte no
// sequence begins with, else the bytes that are a valid start of one; `complete` when they
// form the whole character.
size_t validPrefix(std::string_view s, size_t i, bool& complete) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  complete = false;
  if (lead < 0x80) {
    complete = true;
    return 1;
  }
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  size_t n = 1;
  for (int k = 0; k < need; ++k, ++n) {
    if (i + n >= s.size()) return n;
    const unsigned char c = byte(i + n);
    const unsigned char low = k == 0 ? lo : 0x80, high = k == 0 ? hi : 0xBF;
    if (c < low || c > high) return n;
  }
  complete = true;
  return n;
}

// `skipModel`: tokenizer.json's "model" (its vocabulary and merges, most of the file) is parsed
// but not kept.
std::optional<json> readJson(const std::filesystem::path& file, std::string& error, bool skipModel = false) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = "cannot read " + file.string();
    return std::nullopt;
  }
  const json::parser_callback_t withoutModel = [](int depth, json::parse_event_t event, json& parsed) {
    return !(depth == 1 && event == json::parse_event_t::key && parsed == "model");
  };
  json value = json::parse(in, skipModel ? withoutModel : nullptr, false);
  if (value.is_discarded()) {
    error = file.string() + " is not valid JSON";
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<Tokenizer> Tokenizer::load(const std::filesystem::path& folder, std::string& error) {
  std::error_code ec;
  const auto vocabFile = folder / "vocab.json";
  const auto addedFile = folder / "added_tokens.json";
  const auto tokenizerFile = folder / "tokenizer.json";
  const bool hasVocab = std::filesystem::exists(vocabFile, ec);
  const bool hasAdded = std::filesystem::exists(addedFile, ec);
  const bool hasTokenizer = std::filesystem::exists(tokenizerFile, ec);
  if (!hasVocab && !hasTokenizer) {
    error = "no vocab.json or tokenizer.json in " + folder.string();
    return std::nullopt;
  }
  if (!hasAdded && !hasTokenizer) {
    error = "no added_tokens.json or tokenizer.json (the special tokens) in " + folder.string();
    return std::nullopt;
  }

  std::optional<json> tokenizerJson;
  if (hasTokenizer) {
    tokenizerJson = readJson(tokenizerFile, error, hasVocab);
    if (!tokenizerJson) return std::nullopt;
  }

  // (spelling, id, added) in the order read: the vocabulary, then the added tokens, which win.
  struct Entry {
    std::string spelling;
    int id;
    bool added;
  };
  std::vector<Entry> entries;
  int64_t maxId = -1;
  auto take = [&](const std::string& spelling, const json& id, bool added, const std::filesystem::path& file) {
    if (!id.is_number_integer() || id.get<int64_t>() < 0 || id.get<int64_t>() > kMaxId) {
      error = file.string() + " gives \"" + spelling + "\" an id that is not a small non-negative integer";
      return false;
    }
    entries.push_back({spelling, static_cast<int>(id.get<int64_t>()), added});
    maxId = std::max(maxId, id.get<int64_t>());
    return true;
  };

  if (hasVocab) {
    const auto vocab = readJson(vocabFile, error);
    if (!vocab) return std::nullopt;
    if (!vocab->is_object()) {
      error = vocabFile.string() + " is not an object of tokens and ids";
      return std::nullopt;
    }
    entries.reserve(vocab->size() + 2000);
    for (const auto& [spelling, id] : vocab->items()) {
      if (!take(spelling, id, false, vocabFile)) return std::nullopt;
    }
  } else {
    const json* vocab = nullptr;
    if (tokenizerJson->contains("model") && (*tokenizerJson)["model"].is_object() &&
        (*tokenizerJson)["model"].contains("vocab")) {
      vocab = &(*tokenizerJson)["model"]["vocab"];
    }
    if (vocab == nullptr || !vocab->is_object()) {
      error = "no vocab.json in " + folder.string() + ", and tokenizer.json has no model.vocab";
      return std::nullopt;
    }
    for (const auto& [spelling, id] : vocab->items()) {
      if (!take(spelling, id, false, tokenizerFile)) return std::nullopt;
    }
  }

  if (hasAdded) {
    const auto added = readJson(addedFile, error);
    if (!added) return std::nullopt;
    if (!added->is_object()) {
      error = addedFile.string() + " is not an object of tokens and ids";
      return std::nullopt;
    }
    for (const auto& [spelling, id] : added->items()) {
      if (!take(spelling, id, true, addedFile)) return std::nullopt;
    }
  }
  if (tokenizerJson && tokenizerJson->contains("added_tokens")) {
    const json& list = (*tokenizerJson)["added_tokens"];
    if (!list.is_array()) {
      error = tokenizerFile.string() + "'s added_tokens is not a list";
      return std::nullopt;
    }
    for (const json& token : list) {
      if (!token.is_object() || !token.contains("content") || !token["content"].is_string() || !token.contains("id")) {
        error = tokenizerFile.string() + "'s added_tokens has an entry without content and id";
        return std::nullopt;
      }
      if (!take(token["content"].get<std::string>(), token["id"], true, tokenizerFile)) return std::nullopt;
    }
  }
  if (maxId < 0) {
    error = "the vocabulary in " + folder.string() + " is empty";
    return std::nullopt;
  }

  Tokenizer t;
  const auto size = static_cast<size_t>(maxId) + 1;
  t.tokens_.assign(size, std::string());
  t.spellings_.assign(size, std::string());
  t.special_.assign(size, false);
  std::vector<bool> present(size, false);
  t.ids_.reserve(entries.size());
  for (const Entry& e : entries) {
    const auto i = static_cast<size_t>(e.id);
    // Added tokens are taken as written, not in the byte-level alphabet.
    t.tokens_[i] = e.added ? e.spelling : bytesOf(e.spelling);
    t.spellings_[i] = e.spelling;
    t.special_[i] = e.added || looksSpecial(e.spelling);
    present[i] = true;
    t.ids_[e.spelling] = e.id;
  }
  // Ids no file names (none in a hub model) have no text: token() gives nothing for them.
  t.present_ = std::move(present);
  return t;
}

std::optional<int> Tokenizer::id(std::string_view token) const {
  const auto it = ids_.find(std::string(token));
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Tokenizer::token(int id) const {
  if (id < 0 || static_cast<size_t>(id) >= spellings_.size() || !present_[static_cast<size_t>(id)]) {
    return std::nullopt;
  }
  return spellings_[static_cast<size_t>(id)];
}

bool Tokenizer::isSpecial(int id) const {
  if (id < 0 || static_cast<size_t>(id) >= special_.size()) return false;
  return special_[static_cast<size_t>(id)];
}

int Tokenizer::size() const { return static_cast<int>(tokens_.size()); }

std::string Tokenizer::decode(std::span<const int> ids) const {
  std::string bytes;
  for (int id : ids) {
    if (id < 0 || static_cast<size_t>(id) >= tokens_.size() || special_[static_cast<size_t>(id)]) continue;
    bytes += tokens_[static_cast<size_t>(id)];
  }
  std::string text;
  text.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    bool complete = false;
    const size_t n = validPrefix(bytes, i, complete);
    if (complete) {
      text.append(bytes, i, n);
      i += n;
    } else {
      text += "\xEF\xBF\xBD";  // U+FFFD for the maximal subpart, or for the one stray byte
      i += n == 0 ? 1 : n;
    }
  }
  return text;
}

}  // namespace mv::whisper
