/*
 * Checks that a tokenizer loaded from a model folder turns token ids back into UTF-8 text, looks
 * tokens up by id and by spelling, and explains why a folder cannot be loaded. The vocabulary may
 * come from vocab.json or tokenizer.json, and the special tokens from added_tokens.json or
 * tokenizer.json. The fixture only writes the usual two files; each test adds or removes files and
 * then loads, so changes to the folder must come before loadOrFail.
 */
#include "platform/speech/whisper/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture_folder.h"

namespace mv::whisper {
namespace {

using test::FixtureFolder;

// Byte-level spellings: "\u0120" (Ġ) is the space, "\u010a" (Ċ) the newline; "\u00c3\u00a9" the
// bytes C3 A9 (é); 日 is E6 97 A5, here cut into "\u00e6\u0139" (E6 97) and "\u00a5" (A5);
// "\u00ed" is ED, "\u0142\u0120" A0 20.
constexpr const char* kVocab = R"({
  "hello": 0, "\u0120world": 1, "\u010a": 2, "caf": 3, "\u00c3\u00a9": 4,
  "\u00e6\u0139": 5, "\u00a5": 6, "!": 7, "\u00ed": 8, "\u0142\u0120": 9,
  "<|endoftext|>": 10
})";
// Continues after kVocab's id 10, giving 15 tokens in all. The end of text is named only in
// kVocab, yet must count as special too.
constexpr const char* kAdded = R"({"<|startoftranscript|>": 11, "<|en|>": 12, "<|notimestamps|>": 13, "<|0.00|>": 14})";
constexpr const char* kTokenizerJson = R"({
  "version": "1.0",
  "added_tokens": [
    {"id": 10, "content": "<|endoftext|>", "special": true},
    {"id": 11, "content": "<|startoftranscript|>", "special": true},
    {"id": 12, "content": "<|en|>", "special": true},
    {"id": 13, "content": "<|notimestamps|>", "special": true},
    {"id": 14, "content": "<|0.00|>", "special": false}
  ],
  "model": {"type": "BPE", "vocab": {"hello": 0, "\u0120world": 1}}
})";

// ASSERT_TRUE needs a function returning void, so this one only records the failure. Callers must
// assert on the result before they dereference it.
std::optional<Tokenizer> loadOrFail(const FixtureFolder& folder) {
  std::string error;
  auto tokenizer = Tokenizer::load(folder.path(), error);
  EXPECT_TRUE(tokenizer) << error;
  return tokenizer;
}

class TokenizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.write("vocab.json", kVocab);
    folder_.write("added_tokens.json", kAdded);
  }
  FixtureFolder folder_;
};

struct DecodeCase {
  std::vector<int> ids;
  std::string text;
};

// The bytes of all tokens are joined before they are read as UTF-8, so a character split over
// tokens 5 and 6 comes out whole.
TEST_F(TokenizerTest, DecodesTheByteLevelAlphabet) {
  const auto tokenizer = loadOrFail(folder_);
  ASSERT_TRUE(tokenizer);
  const std::vector<DecodeCase> cases = {
      {{0, 1}, "hello world"},
      {{0, 2, 1}, "hello\n world"},
      {{3, 4}, "caf\xC3\xA9"},
      {{5, 6}, "\xE6\x97\xA5"},            // 日 from its two halves
      {{1, 7, 7}, " world!!"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenizer->decode(c.ids), c.text) << ::testing::PrintToString(c.ids);
}

TEST_F(TokenizerTest, LeavesOutSpecialTokensAndTimestamps) {
  const auto tokenizer = loadOrFail(folder_);
  ASSERT_TRUE(tokenizer);
  const std::vector<int> ids = {11, 12, 13, 14, 0, 1, 14, 10};
  EXPECT_EQ(tokenizer->decode(ids), "hello world");
  for (int id : {10, 11, 12, 13, 14}) EXPECT_TRUE(tokenizer->isSpecial(id)) << id;
  for (int id : {0, 1, 5, 9}) EXPECT_FALSE(tokenizer->isSpecial(id)) << id;
}

// One replacement stands for each broken start of a character, not for each byte: E6 97 alone
// gives one. A5 followed by E6 97 gives two, since A5 cannot begin a character. ED may not be
// followed by A0, so these two bytes are replaced separately and the space after them survives.
TEST_F(TokenizerTest, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  const auto tokenizer = loadOrFail(folder_);
  ASSERT_TRUE(tokenizer);
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<DecodeCase> cases = {
      {{5}, fffd},                                // 日 cut after its second byte: one character lost
      {{0, 5, 1}, "hello" + fffd + " world"},
      {{6}, fffd},                                // its last byte alone
      {{6, 5}, fffd + fffd},                      // the halves the wrong way round
      {{5, 5, 6}, fffd + "\xE6\x97\xA5"},
      {{8, 9}, fffd + fffd + " "},                // ED A0 20: a surrogate's start, as Python counts it
      {{8}, fffd},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenizer->decode(c.ids), c.text) << ::testing::PrintToString(c.ids);
}

// Lookups use the vocabulary's spelling, so a plain leading space finds nothing. Ids outside 0 to
// 14 give no token, are not special, and are skipped in decoding instead of failing it.
TEST_F(TokenizerTest, LooksTokensUpBothWays) {
  const auto tokenizer = loadOrFail(folder_);
  ASSERT_TRUE(tokenizer);
  EXPECT_EQ(tokenizer->size(), 15);
  EXPECT_EQ(tokenizer->id("<|en|>"), 12);
  EXPECT_EQ(tokenizer->id("\xC4\xA0world"), 1);  // as the vocabulary spells it: Ġworld
  EXPECT_EQ(tokenizer->id(" world"), std::nullopt);
  EXPECT_EQ(tokenizer->id("<|de|>"), std::nullopt);
  EXPECT_EQ(tokenizer->token(13), "<|notimestamps|>");
  EXPECT_EQ(tokenizer->token(1), "\xC4\xA0world");
  EXPECT_EQ(tokenizer->token(15), std::nullopt);
  EXPECT_EQ(tokenizer->token(-1), std::nullopt);
  EXPECT_FALSE(tokenizer->isSpecial(15));
  EXPECT_FALSE(tokenizer->isSpecial(-1));
  const std::vector<int> outOfRange = {-5, 0, 99};
  EXPECT_EQ(tokenizer->decode(outOfRange), "hello");
}

// Only the special tokens come from tokenizer.json here; ids 3 and 4 are still read from
// vocab.json.
TEST_F(TokenizerTest, ReadsTheSpecialTokensFromTokenizerJsonAlone) {
  folder_.remove("added_tokens.json");
  folder_.write("tokenizer.json", kTokenizerJson);
  const auto tokenizer = loadOrFail(folder_);
  ASSERT_TRUE(tokenizer);
  EXPECT_EQ(tokenizer->id("<|notimestamps|>"), 13);
  EXPECT_TRUE(tokenizer->isSpecial(14));  // a timestamp, though tokenizer.json calls it not special
  const std::vector<int> ids = {11, 3, 4, 14, 10};
  EXPECT_EQ(tokenizer->decode(ids), "caf\xC3\xA9");
}

// A size of 15 shows that tokens named in both files are not counted twice.
TEST_F(TokenizerTest, ReadsBothFilesWhenBothAreThere) {
  folder_.write("tokenizer.json", kTokenizerJson);
  const auto tokenizer = loadOrFail(folder_);
  ASSERT_TRUE(tokenizer);
  EXPECT_EQ(tokenizer->size(), 15);
  EXPECT_EQ(tokenizer->id("<|0.00|>"), 14);
  EXPECT_EQ(tokenizer->decode(std::vector<int>{0, 5, 6}), "hello\xE6\x97\xA5");  // vocab.json's vocabulary
}

// The ids run 0, 1, then 10 to 14, so the vocabulary has a gap, and looking up an id inside it
// must give nothing.
TEST_F(TokenizerTest, TakesTheVocabularyFromTokenizerJsonWithoutVocabJson) {
  folder_.remove("vocab.json");
  folder_.remove("added_tokens.json");
  folder_.write("tokenizer.json", kTokenizerJson);
  const auto tokenizer = loadOrFail(folder_);
  ASSERT_TRUE(tokenizer);
  EXPECT_EQ(tokenizer->decode(std::vector<int>{11, 0, 1, 10}), "hello world");
  EXPECT_EQ(tokenizer->token(5), std::nullopt);  // an id no file names
}

struct BrokenCase {
  const char* name;
  const char* vocab;   // nullptr: no vocab.json
  const char* added;   // nullptr: no added_tokens.json
  const char* expected;  // part of the error
};

// 4000000000 is a valid JSON integer but exceeds the 2147483647 that a 32-bit int can hold.
TEST(TokenizerLoadTest, SaysWhyAFolderIsNoTokenizer) {
  const std::vector<BrokenCase> cases = {
      {"no files", nullptr, nullptr, "no vocab.json or tokenizer.json"},
      {"no special tokens", kVocab, nullptr, "no added_tokens.json or tokenizer.json"},
      {"vocab not json", "{\"a\": 0,", kAdded, "vocab.json is not valid JSON"},
      {"vocab a list", "[1, 2]", kAdded, "vocab.json is not an object"},
      {"negative id", R"({"a": -1})", kAdded, "not a small non-negative integer"},
      {"id a string", R"({"a": "0"})", kAdded, "not a small non-negative integer"},
      {"huge id", R"({"a": 4000000000})", kAdded, "not a small non-negative integer"},
      {"added not json", kVocab, "nope", "added_tokens.json is not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew on each pass and removed at its end, so no case finds the files of the one before.
    FixtureFolder folder;
    if (c.vocab) folder.write("vocab.json", c.vocab);
    if (c.added) folder.write("added_tokens.json", c.added);
    std::string error;
    EXPECT_FALSE(Tokenizer::load(folder.path(), error));
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

TEST(TokenizerLoadTest, SaysWhenTokenizerJsonHasNoVocabulary) {
  FixtureFolder folder;
  folder.write("tokenizer.json", R"({"added_tokens": []})");
  std::string error;
  EXPECT_FALSE(Tokenizer::load(folder.path(), error));
  EXPECT_NE(error.find("tokenizer.json has no model.vocab"), std::string::npos) << error;
  // With a vocabulary now present, the load gets past the first error and reaches the added token
  // that has an id but no content.
  folder.write("vocab.json", kVocab);
  folder.write("tokenizer.json", R"({"added_tokens": [{"id": 3}]})");
  EXPECT_FALSE(Tokenizer::load(folder.path(), error));
  EXPECT_NE(error.find("without content and id"), std::string::npos) << error;
}

}  // namespace
}  // namespace mv::whisper
