/*
 * Checks how a model folder's generation_config.json becomes the token ids, suppression lists,
 * prompt and length limit used in decoding, and how compressionRatio scores repeated text. The
 * fixture's SetUp writes a 17-token vocabulary into a fresh folder and loads a tokenizer from it;
 * its load() then writes one config beside it and parses that against the tokenizer. The tokenizer
 * therefore has to be ready first, and a config's ids are judged against the range 0 to 16. Broken
 * configs must be refused with an error that names both the file and the fault.
 */
#include "platform/speech/whisper/decoding_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixture_folder.h"

namespace mv::whisper {
namespace {

using test::FixtureFolder;

// A multilingual vocabulary in miniature, numbered as whisper-tiny's tokens are ordered: text,
// end of text, start of transcript, languages, tasks, the other specials, timestamps.
constexpr const char* kVocab = R"({"a": 0, "b": 1, "\u0120": 2, "c": 3, "<|endoftext|>": 4})";
// The ids carry on from kVocab's last, 4, so the two files together fill 0 to 16 without a gap.
// The tests below rely on these numbers: 13 and 15 are under no key of the configs, yet are
// expected as noSpeech and firstTimestamp.
constexpr const char* kAdded = R"({
  "<|startoftranscript|>": 5, "<|en|>": 6, "<|de|>": 7, "<|ja|>": 8,
  "<|translate|>": 9, "<|transcribe|>": 10, "<|startoflm|>": 11, "<|startofprev|>": 12,
  "<|nocaptions|>": 13, "<|notimestamps|>": 14, "<|0.00|>": 15, "<|0.02|>": 16
})";
// As the hub serves whisper-tiny's, cut down: forced_decoder_ids with a null, lists, a dict.
constexpr const char* kMultilingual = R"({
  "begin_suppress_tokens": [2, 4],
  "bos_token_id": 4,
  "decoder_start_token_id": 5,
  "eos_token_id": 4,
  "forced_decoder_ids": [[1, null], [2, 10]],
  "is_multilingual": true,
  "lang_to_id": {"<|en|>": 6, "<|de|>": 7, "<|ja|>": 8},
  "max_length": 448,
  "no_timestamps_token_id": 14,
  "pad_token_id": 4,
  "return_timestamps": false,
  "suppress_tokens": [1, 12],
  "task_to_id": {"transcribe": 10, "translate": 9},
  "transformers_version": "4.31.0.dev0"
})";
// As whisper-tiny.en's: no languages, no tasks.
constexpr const char* kEnglishOnly = R"({
  "begin_suppress_tokens": [2, 4],
  "decoder_start_token_id": 5,
  "eos_token_id": 4,
  "forced_decoder_ids": [[1, 14]],
  "is_multilingual": false,
  "max_length": 200,
  "no_timestamps_token_id": 14,
  "suppress_tokens": [1]
})";

// GoogleTest builds a new fixture object for each test, so no test sees a config that another one
// wrote.
class DecodingRulesTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp and keeps the test body from running, so the tests can use
  // tokenizer_ without checking it.
  void SetUp() override {
    folder_.write("vocab.json", kVocab);
    folder_.write("added_tokens.json", kAdded);
    std::string error;
    auto tokenizer = Tokenizer::load(folder_.path(), error);
    ASSERT_TRUE(tokenizer) << error;
    tokenizer_ = std::move(*tokenizer);
  }
  // Each call replaces the config of the call before, so one test can load several in turn. The
  // error is handed over only when the caller passes a string for it.
  std::optional<DecodingRules> load(const char* config, std::string* errorOut = nullptr) {
    folder_.write("generation_config.json", config);
    std::string error;
    auto rules = DecodingRules::load(folder_.path(), tokenizer_, error);
    if (errorOut) *errorOut = error;
    return rules;
  }
  FixtureFolder folder_;
  // Default-constructed and without the vocabulary until SetUp moves the loaded one in.
  Tokenizer tokenizer_;
};

// Keys that no field is checked for, and the null inside forced_decoder_ids, must not make the
// load fail.
TEST_F(DecodingRulesTest, ReadsAMultilingualConfig) {
  std::string error;
  const auto rules = load(kMultilingual, &error);
  ASSERT_TRUE(rules) << error;
  EXPECT_EQ(rules->startOfTranscript, 5);
  EXPECT_EQ(rules->endOfText, 4);
  EXPECT_EQ(rules->noTimestamps, 14);
  EXPECT_EQ(rules->transcribe, 10);
  EXPECT_EQ(rules->noSpeech, 13);
  EXPECT_EQ(rules->firstTimestamp, 15);
  // The keys are bare codes: "<|de|>" in lang_to_id is stored as "de", the form that prompt() is
  // asked with.
  EXPECT_EQ(rules->languages, (std::map<std::string, int>{{"de", 7}, {"en", 6}, {"ja", 8}}));
  EXPECT_EQ(rules->suppress, (std::vector<int>{1, 12}));
  EXPECT_EQ(rules->beginSuppress, (std::vector<int>{2, 4}));
  EXPECT_EQ(rules->maxLength, 448);
  EXPECT_TRUE(rules->multilingual());
}

// Without lang_to_id and task_to_id the load still succeeds: the language map is empty and
// transcribe holds no value.
TEST_F(DecodingRulesTest, ReadsAnEnglishOnlyConfig) {
  std::string error;
  const auto rules = load(kEnglishOnly, &error);
  ASSERT_TRUE(rules) << error;
  EXPECT_FALSE(rules->multilingual());
  EXPECT_TRUE(rules->languages.empty());
  EXPECT_EQ(rules->transcribe, std::nullopt);
  EXPECT_EQ(rules->maxLength, 200);
}

struct PromptCase {
  const char* config;
  const char* language;
  std::vector<int> prompt;
};

// The prompt is start of transcript, language, transcribe, no timestamps, in that order: "de"
// gives 5, 7, 10, 14. An empty or unknown language falls back to English, 6. An English-only model
// gets neither language nor task, whatever is asked for, which leaves 5, 14.
TEST_F(DecodingRulesTest, PromptsForTheLanguageOrEnglish) {
  const std::vector<PromptCase> cases = {
      {kMultilingual, "de", {5, 7, 10, 14}},
      {kMultilingual, "en", {5, 6, 10, 14}},
      {kMultilingual, "ja", {5, 8, 10, 14}},
      {kMultilingual, "", {5, 6, 10, 14}},
      {kMultilingual, "xx", {5, 6, 10, 14}},
      {kMultilingual, "<|de|>", {5, 6, 10, 14}},  // codes, not tokens
      {kEnglishOnly, "en", {5, 14}},
      {kEnglishOnly, "de", {5, 14}},
      {kEnglishOnly, "", {5, 14}},
  };
  for (const auto& c : cases) {
    // This compares pointers, not text, which works because the cases hold the constants' own
    // addresses.
    SCOPED_TRACE(std::string(c.config == kMultilingual ? "multilingual " : "English-only ") + c.language);
    const auto rules = load(c.config);
    ASSERT_TRUE(rules);
    EXPECT_EQ(rules->prompt(c.language), c.prompt);
  }
}

// Id 1 is in suppress_tokens and stays at minus infinity at every step tried. Ids 2 and 4 are in
// begin_suppress_tokens, so they are barred at step 0 and keep their 3 and 5 afterwards. Ids 5 to
// 16, the special tokens and timestamps, are barred throughout, though the config lists only 12 of
// them.
TEST_F(DecodingRulesTest, SuppressesBeginTokensOnlyAtTheFirstStep) {
  const auto rules = load(kMultilingual);
  ASSERT_TRUE(rules);
  const float ninf = -INFINITY;
  // ids:                          a     b     Ġ     c     eot   sot..timestamps (5..16)
  const std::vector<float> first = {1.0f, ninf, ninf, 4.0f, ninf, ninf, ninf, ninf, ninf, ninf, ninf, ninf, ninf, ninf,
                                    ninf, ninf, ninf};
  const std::vector<float> later = {1.0f, ninf, 3.0f, 4.0f, 5.0f, ninf, ninf, ninf, ninf, ninf, ninf, ninf, ninf, ninf,
                                    ninf, ninf, ninf};
  for (size_t step : {0u, 1u, 7u}) {
    SCOPED_TRACE(step);
    // Built anew for each step because suppressLogits writes in place. Each value is its id plus
    // one, so a shifted result would show.
    std::vector<float> logits = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    rules->suppressLogits(logits, step);
    EXPECT_EQ(logits, step == 0 ? first : later);
  }
}

// The logits may be longer or shorter than the vocabulary's 17 ids. Of 20, the entries 17 to 19
// name no token and must never win. Id 4 survives because step 3 is past the first.
TEST_F(DecodingRulesTest, SuppressesLogitsPastTheVocabularyAndToleratesShortOnes) {
  const auto rules = load(kEnglishOnly);
  ASSERT_TRUE(rules);
  std::vector<float> padded(20, 1.0f);
  rules->suppressLogits(padded, 3);
  for (int id = 17; id < 20; ++id) EXPECT_EQ(padded[id], -INFINITY) << id;
  EXPECT_EQ(padded[0], 1.0f);
  EXPECT_EQ(padded[4], 1.0f);
  // Three logits at step 0: id 1 falls to suppress_tokens and id 2 to begin_suppress_tokens, while
  // id 4 and the special tokens lie past the end and must be skipped.
  std::vector<float> shortLogits(3, 1.0f);
  rules->suppressLogits(shortLogits, 0);
  EXPECT_EQ(shortLogits, (std::vector<float>{1.0f, -INFINITY, -INFINITY}));
}

// With the optional keys left out, both suppression lists are empty and the length limit is 448.
TEST_F(DecodingRulesTest, TakesTheFirstOfAListOfEndTokens) {
  std::string error;
  const auto rules = load(R"({"decoder_start_token_id": 5, "eos_token_id": [4, 3], "no_timestamps_token_id": 14})",
                          &error);
  ASSERT_TRUE(rules) << error;
  EXPECT_EQ(rules->endOfText, 4);
  EXPECT_TRUE(rules->suppress.empty());
  EXPECT_TRUE(rules->beginSuppress.empty());
  EXPECT_EQ(rules->maxLength, 448);
}

struct BrokenConfig {
  const char* config;
  const char* expected;  // part of the error
};

// A null counts as a missing key, while a value of the wrong type, such as "5" in quotes, gets its
// own message. Id 400 is a proper integer but outside the vocabulary. Languages without a
// transcribe task are refused, since the multilingual prompt needs both.
TEST_F(DecodingRulesTest, SaysWhatAConfigLacks) {
  const std::vector<BrokenConfig> cases = {
      {R"({"eos_token_id": 4, "no_timestamps_token_id": 14})", "has no decoder_start_token_id"},
      {R"({"decoder_start_token_id": 5, "no_timestamps_token_id": 14})", "has no eos_token_id"},
      {R"({"decoder_start_token_id": 5, "eos_token_id": 4})", "has no no_timestamps_token_id"},
      {R"({"decoder_start_token_id": null, "eos_token_id": 4, "no_timestamps_token_id": 14})",
       "has no decoder_start_token_id"},
      {R"({"decoder_start_token_id": "5", "eos_token_id": 4, "no_timestamps_token_id": 14})",
       "decoder_start_token_id is not a token id"},
      {R"({"decoder_start_token_id": 5, "eos_token_id": 400, "no_timestamps_token_id": 14})",
       "eos_token_id (400) is not a token of the vocabulary"},
      {R"({"decoder_start_token_id": 5, "eos_token_id": 4, "no_timestamps_token_id": 14, "lang_to_id": {"<|en|>": 6}})",
       "has lang_to_id but no task_to_id"},
      {R"({"decoder_start_token_id": 5, "eos_token_id": 4, "no_timestamps_token_id": 14, "lang_to_id": {"<|en|>": 6},
           "task_to_id": {"translate": 9}})",
       "task_to_id has no valid transcribe token"},
      {R"({"decoder_start_token_id": 5, "eos_token_id": 4, "no_timestamps_token_id": 14, "lang_to_id": {"<|xx|>": 99},
           "task_to_id": {"transcribe": 10}})",
       "lang_to_id gives <|xx|> an id that is not a token"},
      {R"({"decoder_start_token_id": 5, "eos_token_id": 4, "no_timestamps_token_id": 14, "suppress_tokens": 3})",
       "suppress_tokens is not a list"},
      {R"({"decoder_start_token_id": 5, "eos_token_id": 4, "no_timestamps_token_id": 14, "begin_suppress_tokens": [-2]})",
       "begin_suppress_tokens has an entry that is not a token id"},
      {R"({"decoder_start_token_id": 5, "eos_token_id": 4, "no_timestamps_token_id": 14, "max_length": "long"})",
       "max_length is not a positive token count"},
      {R"([1, 2])", "is not a JSON object"},
      {R"({"decoder_start_token_id": )", "is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    std::string error;
    EXPECT_FALSE(load(c.config, &error));
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    EXPECT_NE(error.find("generation_config.json"), std::string::npos) << error;
  }
}

// Calls DecodingRules::load directly, because the fixture's load() would write the very file that
// has to be absent.
TEST_F(DecodingRulesTest, SaysWhenTheConfigIsMissing) {
  std::string error;
  EXPECT_FALSE(DecodingRules::load(folder_.path(), tokenizer_, error));
  EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
  EXPECT_NE(error.find("generation_config.json"), std::string::npos) << error;
}

struct RatioCase {
  std::string text;
  double ratio;  // len(text) / len(zlib.compress(text, 9)), from Python
};

// The expected values are exact byte counts, so a different compression level could break them.
// "a" is 1 byte against 9 compressed, below 1 because zlib's framing outweighs so short a text;
// the 22-character sentence repeated 30 times is 660 against 37, about 17.8. Empty text gives 0.
TEST(CompressionRatioTest, IsTheTextsLengthOverItsCompressedLength) {
  std::string ab, again;
  for (int i = 0; i < 400; ++i) ab += "ab";
  for (int i = 0; i < 30; ++i) again += "The same words again. ";
  const std::vector<RatioCase> cases = {
      {"", 0.0},
      {"a", 1.0 / 9.0},
      {"The quick brown fox jumps over the lazy dog.", 44.0 / 51.0},
      {ab, 800.0 / 17.0},
      {again, 660.0 / 37.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(compressionRatio(c.text), c.ratio) << c.text.substr(0, 20);
  EXPECT_GT(compressionRatio(again), 2.4);  // a repetition loop
}

}  // namespace
}  // namespace mv::whisper
