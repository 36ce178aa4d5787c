// The Whisper engine on files the tests write: safetensors files damaged in each way the
// header can lie, and a Whisper model of a few dozen weights whose decoding is checked for
// being deterministic, bounded, cancellable and the same from F32, F16 and BF16 weights.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/speech/whisper/safetensors.h"
#include "platform/speech/whisper/whisper.h"

namespace mv::whisper {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Owns one folder for the length of a test and deletes it with everything in it on destruction. It
// can't be copied, because two objects holding the same path would both delete it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp() replaces the six X's in place and returns a pointer into the same buffer, so the
    // pattern has to be a writable string, and path_ takes its copy before the string goes out of
    // scope.
    std::string pattern = (fs::temp_directory_path() / "murmurvane-whisper-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Opening for output truncates, so a loop may reuse one path and still get only the bytes of its
// own case.
void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A safetensors file: the 8-byte length, `header` as given, then `data`.
std::string safetensorsBytes(const std::string& header, const std::string& data, std::uint64_t length) {
  // The length is a separate argument so that a case can claim a size the header doesn't have. It
  // is stored little-endian: 300 (0x12c) becomes 2c 01 and six zero bytes.
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  return bytes + header + data;
}
std::string safetensorsBytes(const std::string& header, const std::string& data) {
  return safetensorsBytes(header, data, header.size());
}
// Padded with spaces, as writers do, so that the data starts 8-byte aligned.
std::string alignedSafetensors(std::string header, const std::string& data) {
  // The padding becomes part of the header and is counted in its length; JSON allows the trailing
  // spaces. A header of 57 bytes gets (8 - 1) % 8 = 7 spaces, while one of 64 gets none, since the
  // outer % 8 turns 8 into 0.
  header.append((8 - header.size() % 8) % 8, ' ');
  return safetensorsBytes(header, data);
}

// The floats' memory as it stands, in the byte order of the host.
std::string floatBytes(const std::vector<float>& values) {
  std::string bytes(values.size() * 4, '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Each case must both fail to open and name its own fault, so a file refused for some other reason
// doesn't pass for the one meant.
TEST(SafeTensorsTest, DamagedFilesAreRefusedWithTheReason) {
  // The sound header that several cases reuse: 2 x 3 floats of 4 bytes are the 24 bytes that the
  // offsets span.
  const std::string good = R"({"w":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]}})";
  const std::string data(24, '\0');
  // Where the numbers come from: good.size() + 24 bytes follow the length field, so a length of
  // good.size() + 25 is one too many. With ~0ull, adding the 8 bytes of the length field wraps
  // round to 7, which a check on the plain sum would accept. The shape [2,2] needs 16 bytes where
  // the offsets span 24. 4294967296 squared is 2^64, which wraps to 0 elements in 64 bits.
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"shorter than the length", std::string(5, '\0'), "too short"},
      {"header past the end", safetensorsBytes(good, data, good.size() + 25), "past the end"},
      {"header length overflows", safetensorsBytes(good, data, ~0ull), "past the end"},
      {"header not JSON", safetensorsBytes("{\"w\":", data), "not a JSON object"},
      {"header a list", safetensorsBytes("[1,2]", ""), "not a JSON object"},
      {"truncated data", safetensorsBytes(good, data.substr(0, 20)), "lies outside"},
      {"offsets reversed",
       safetensorsBytes(R"({"w":{"dtype":"F32","shape":[0],"data_offsets":[8,4]}})", data), "lies outside"},
      {"size not the shape's", safetensorsBytes(R"({"w":{"dtype":"F32","shape":[2,2],"data_offsets":[0,24]}})", data),
       "not the 16"},
      {"unknown dtype", safetensorsBytes(R"({"w":{"dtype":"Q4","shape":[2,3],"data_offsets":[0,24]}})", data),
       "unknown dtype Q4"},
      {"negative dimension",
       safetensorsBytes(R"({"w":{"dtype":"F32","shape":[-2,3],"data_offsets":[0,24]}})", data), "not a count"},
      {"element count overflows",
       safetensorsBytes(R"({"w":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,24]}})", data),
       "larger than any file"},
      {"entry without offsets", safetensorsBytes(R"({"w":{"dtype":"F32","shape":[6]}})", data), "lacks"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / "model.safetensors";
    writeFile(path, c.bytes);
    // Declared inside the loop so that a message left by the case before can't satisfy this one.
    std::string error;
    EXPECT_EQ(SafeTensors::open(path, error), nullptr);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  std::string error;
  EXPECT_EQ(SafeTensors::open(dir.path() / "missing.safetensors", error), nullptr);
  EXPECT_NE(error.find("Cannot open"), std::string::npos) << error;
}

TEST(SafeTensorsTest, ReadsFloatsOfEachDtypeAtTheShapeAsked) {
  // 1, -2, 0.5, the smallest subnormal half (2^-24), infinity.
  const std::uint16_t half[] = {0x3c00, 0xc000, 0x3800, 0x0001, 0x7c00};
  // BF16 is the upper half of an F32, so 0x0001 stands for the float with bits 0x00010000, which
  // is 2^-133 and not the 2^-24 that the same bits mean in F16.
  const std::uint16_t bf16[] = {0x3f80, 0xc000, 0x3f00, 0x0001, 0x7f80};
  // The order of these appends has to match the offsets in the header: 5 x 4 bytes end at 20, the
  // two sets of 5 x 2 at 30 and 40, and the eight bytes of the I64 at 48.
  std::string data = floatBytes({1, -2, 0.5f, 0x1p-24f, INFINITY});
  data.append(reinterpret_cast<const char*>(half), sizeof half);
  data.append(reinterpret_cast<const char*>(bf16), sizeof bf16);
  data.append(8, '\0');
  // The __metadata__ entry has no dtype, shape or offsets; the file must open all the same, so it
  // can't be treated as a tensor.
  const std::string header = json{{"f32", {{"dtype", "F32"}, {"shape", {5}}, {"data_offsets", {0, 20}}}},
                                  {"f16", {{"dtype", "F16"}, {"shape", {5}}, {"data_offsets", {20, 30}}}},
                                  {"bf16", {{"dtype", "BF16"}, {"shape", {5}}, {"data_offsets", {30, 40}}}},
                                  {"i64", {{"dtype", "I64"}, {"shape", {1}}, {"data_offsets", {40, 48}}}},
                                  {"__metadata__", {{"format", "pt"}}}}
                                 .dump();
  TempDir dir;
  writeFile(dir.path() / "t.safetensors", alignedSafetensors(header, data));
  std::string error;
  auto file = SafeTensors::open(dir.path() / "t.safetensors", error);
  ASSERT_NE(file, nullptr) << error;
  // Holds the buffers of converted tensors, one for each F16 or BF16 tensor read, and is shared by
  // the calls below so that their number can be checked at the end.
  std::vector<std::vector<float>> owned;
  const std::int64_t five[] = {5};
  // These two share one expected list because 2^-24 is exact in both types; BF16 is checked apart
  // for its different fourth value.
  for (const char* name : {"f32", "f16"}) {
    auto values = file->floats(name, five, owned, error);
    ASSERT_TRUE(values) << error;
    EXPECT_EQ(std::vector<float>(values->begin(), values->end()), (std::vector<float>{1, -2, 0.5f, 0x1p-24f, INFINITY}))
        << name;
  }
  auto bf = file->floats("bf16", five, owned, error);
  ASSERT_TRUE(bf) << error;
  // 2^-133 is subnormal as a float too, so this also fails if the conversion flushes such values
  // to zero.
  EXPECT_EQ(std::vector<float>(bf->begin(), bf->end()), (std::vector<float>{1, -2, 0.5f, 0x1p-133f, INFINITY}));
  EXPECT_EQ(owned.size(), 2u);  // the F32 tensor is read in place

  // The I64 tensor is asked for at its right shape, so only its type can be the reason. [1, 5] has
  // the same five elements as [5], which shows that the dimensions are compared and not just the
  // count.
  struct Refusal {
    const char* name;
    std::vector<std::int64_t> shape;
    const char* error;
  } refusals[] = {{"i64", {1}, "is I64"}, {"f32", {1, 5}, "is [5], not [1, 5]"}, {"w", {5}, "has no tensor w"}};
  for (const Refusal& r : refusals) {
    error.clear();
    EXPECT_FALSE(file->floats(r.name, r.shape, owned, error)) << r.name;
    EXPECT_NE(error.find(r.error), std::string::npos) << error;
  }
}

// ---- A Whisper model of the real layout with tiny dimensions and random weights, each a
// multiple of 1/64 below 2 in magnitude, which F16 and BF16 hold exactly.

constexpr int kWidth = 8, kFfn = 16, kMels = 80, kSource = 30, kTarget = 16, kVocabulary = 18;
// Ids 0 to 9 are the ordinary pieces of vocab.json, and the special tokens run from kEnd = 10 to
// kTimestamp = 17, which fills kVocabulary = 18. The tests rely on this split: an id below kEnd is
// text.
enum : int { kEnd = 10, kStart, kEnglish, kGerman, kTranscribe, kNoTimestamps, kNoSpeech, kTimestamp };

// The product of shape must equal values.size(), since the file's offsets are taken from the
// values and the reader checks them against the shape.
struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

// Builds the tensors by their checkpoint names. All draw from one generator in the order of the
// add() calls, so inserting or moving a call changes the weights of the tensors added after it,
// and with them the transcript that the decoding test works on.
std::map<std::string, Tensor> randomWeights(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> step(-127, 127);
  std::map<std::string, Tensor> weights;
  auto add = [&](const std::string& name, std::vector<std::int64_t> shape, float base = 0) {
    std::size_t n = 1;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    Tensor t{shape, std::vector<float>(n)};
    // Without a base the values reach 127/64 in either direction. Around a base of 1 the step is
    // halved, which gives 1/128 to 255/128: positive, below 2, and at most eight significant bits,
    // just what BF16 can hold. A finer step or a wider range would break the exact comparison
    // between the dtypes.
    for (float& v : t.values) v = base + static_cast<float>(step(rng)) / (base != 0 ? 128.0f : 64.0f);
    weights[name] = std::move(t);
  };
  // The scales lie around 1 and the offsets around 0.
  auto norm = [&](const std::string& p) {
    add(p + ".weight", {kWidth}, 1.0f);
    add(p + ".bias", {kWidth});
  };
  // The weight has one row per output, hence {out, in}.
  auto linear = [&](const std::string& p, int in, int out, bool bias) {
    add(p + ".weight", {out, in});
    if (bias) add(p + ".bias", {out});
  };
  auto attention = [&](const std::string& p) {
    linear(p + ".q_proj", kWidth, kWidth, true);
    // Whisper's key projection has no bias, unlike the other three.
    linear(p + ".k_proj", kWidth, kWidth, false);
    linear(p + ".v_proj", kWidth, kWidth, true);
    linear(p + ".out_proj", kWidth, kWidth, true);
  };
  // Convolution weights are ordered output channels, input channels, kernel width.
  add("model.encoder.conv1.weight", {kWidth, kMels, 3});
  add("model.encoder.conv1.bias", {kWidth});
  add("model.encoder.conv2.weight", {kWidth, kWidth, 3});
  add("model.encoder.conv2.bias", {kWidth});
  // One row per encoder position. The encoder halves the frames, so 30 positions make a window of
  // 60 frames.
  add("model.encoder.embed_positions.weight", {kSource, kWidth});
  attention("model.encoder.layers.0.self_attn");
  norm("model.encoder.layers.0.self_attn_layer_norm");
  linear("model.encoder.layers.0.fc1", kWidth, kFfn, true);
  linear("model.encoder.layers.0.fc2", kFfn, kWidth, true);
  norm("model.encoder.layers.0.final_layer_norm");
  norm("model.encoder.layer_norm");
  // No output projection is added, because Whisper reuses the token embedding to score the
  // vocabulary.
  add("model.decoder.embed_tokens.weight", {kVocabulary, kWidth});
  add("model.decoder.embed_positions.weight", {kTarget, kWidth});
  // The count must agree with decoder_layers in writeModel(), as the single encoder layer above
  // must with encoder_layers.
  for (int i = 0; i < 2; ++i) {
    const std::string p = "model.decoder.layers." + std::to_string(i);
    attention(p + ".self_attn");
    norm(p + ".self_attn_layer_norm");
    attention(p + ".encoder_attn");
    norm(p + ".encoder_attn_layer_norm");
    linear(p + ".fc1", kWidth, kFfn, true);
    linear(p + ".fc2", kFfn, kWidth, true);
    norm(p + ".final_layer_norm");
  }
  norm("model.decoder.layer_norm");
  return weights;
}

// Lays the tensors end to end in the map's name order. Any dtype other than F32 and BF16 is
// encoded as F16 but labelled with the name given.
std::string safetensorsOf(const std::map<std::string, Tensor>& weights, const std::string& dtype) {
  json header = json::object();
  std::string data;
  for (const auto& [name, t] : weights) {
    std::string bytes;
    if (dtype == "F32") {
      bytes = floatBytes(t.values);
    } else {
      for (float v : t.values) {
        std::uint16_t h;
        if (dtype == "BF16") {
          std::uint32_t bits;
          std::memcpy(&bits, &v, 4);
          h = static_cast<std::uint16_t>(bits >> 16);  // exact: the values need no rounding
        } else {
          // Normal halves only: |v| in [2^-6, 2) or zero.
          if (v == 0) {
            // Zero needs its own branch: frexp() returns a mantissa of 0 for it, and taking the
            // implicit bit off below would go negative.
            h = 0;
          } else {
            int exponent;
            const float mantissa = std::frexp(std::fabs(v), &exponent);  // [0.5, 1)
            // The bias is 14 and not the half's 15 because frexp() puts the mantissa in [0.5, 1),
            // one exponent higher than the [1, 2) of the format. Subtracting 1024 drops the
            // implicit leading bit. For -1.5 the mantissa is 0.75 and the exponent 1: 0x8000 | 15
            // << 10 | (1536 - 1024) = 0xbe00.
            h = static_cast<std::uint16_t>((v < 0 ? 0x8000 : 0) | ((exponent + 14) << 10) |
                                           (static_cast<int>(mantissa * 2048) - 1024));
          }
        }
        bytes.append(reinterpret_cast<const char*>(&h), 2);
      }
    }
    // Has to come before the append, while data.size() is still the tensor's start.
    header[name] = {{"dtype", dtype}, {"shape", t.shape}, {"data_offsets", {data.size(), data.size() + bytes.size()}}};
    data += bytes;
  }
  return alignedSafetensors(header.dump(), data);
}

// The model's folder as the hub serves it; `edit` may change a file's JSON before it is written.
void writeModel(const fs::path& folder, const std::string& weights,
                const std::function<void(json& config, json& generation)>& edit = {}) {
  fs::create_directories(folder);
  // The sizes describe the tensors of randomWeights(); changing one here alone makes the
  // checkpoint fail to load. Two heads split the width of 8 into 4 each.
  json config = {{"model_type", "whisper"},
                 {"d_model", kWidth},
                 {"encoder_layers", 1},
                 {"encoder_attention_heads", 2},
                 {"encoder_ffn_dim", kFfn},
                 {"decoder_layers", 2},
                 {"decoder_attention_heads", 2},
                 {"decoder_ffn_dim", kFfn},
                 {"num_mel_bins", kMels},
                 {"max_source_positions", kSource},
                 {"max_target_positions", kTarget},
                 {"vocab_size", kVocabulary},
                 {"activation_function", "gelu"}};
  // Token 1 is barred throughout, 3 and the end token only as the first one generated. Barring the
  // end there is what keeps a transcript from being empty.
  json generation = {{"decoder_start_token_id", kStart},
                     {"eos_token_id", kEnd},
                     {"no_timestamps_token_id", kNoTimestamps},
                     {"suppress_tokens", {1}},
                     {"begin_suppress_tokens", {3, kEnd}},
                     {"max_length", kTarget},
                     {"is_multilingual", true},
                     {"lang_to_id", {{"<|en|>", kEnglish}, {"<|de|>", kGerman}}},
                     {"task_to_id", {{"transcribe", kTranscribe}}}};
  // Runs once both objects are complete and before either is written, so a case can alter or erase
  // a single key of a model that is otherwise sound.
  if (edit) edit(config, generation);
  json vocab = json::object();
  // The index is the token id, so these ten must stay below kEnd. "Ġ" is how byte-level
  // vocabularies write a space.
  const char* pieces[] = {"a", "b", "c", "Ġ", "d", "e", "lo", "Ġhe", "!", "x"};
  for (int i = 0; i < 10; ++i) vocab[pieces[i]] = i;
  json added = {{"<|endoftext|>", kEnd},        {"<|startoftranscript|>", kStart}, {"<|en|>", kEnglish},
                {"<|de|>", kGerman},            {"<|transcribe|>", kTranscribe},   {"<|notimestamps|>", kNoTimestamps},
                {"<|nospeech|>", kNoSpeech},    {"<|0.00|>", kTimestamp}};
  writeFile(folder / "config.json", config.dump());
  writeFile(folder / "generation_config.json", generation.dump());
  writeFile(folder / "vocab.json", vocab.dump());
  writeFile(folder / "added_tokens.json", added.dump());
  writeFile(folder / "merges.txt", "#version: 0.2\n");
  writeFile(folder / "model.safetensors", weights);
}

// Half a second of a chirp with a little noise: something for the encoder to hear.
std::vector<float> clip(std::size_t samples = 8000) {
  std::vector<float> s(samples);
  // The fixed seed makes each call return the same samples, and a longer clip begin with those of
  // a shorter one.
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0, 0.01f);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double t = static_cast<double>(i) / 16000;
    // The phase is 2π(200t + 800t²), so the pitch rises as 200 + 1600t Hz: from 200 to 1000 Hz
    // over the default half second.
    s[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * (200 + 800 * t) * t)) + noise(rng);
  }
  return s;
}

// Reports a failed load but still returns null, as gtest's ASSERT macros can't be used in a
// function that returns a value; callers assert on the result before using it.
std::unique_ptr<Model> loadModel(const fs::path& folder) {
  std::string error;
  auto model = Model::load(folder, EngineOptions{.threads = 1}, error);
  EXPECT_NE(model, nullptr) << error;
  return model;
}

// One model serves all the steps, which also checks that a call leaves nothing behind for the
// next. lastEncoderOutput() belongs to the latest transcribe(), so each check on it must stay
// right after its call.
TEST(WhisperModelTest, DecodesDeterministicallyWithinItsBounds) {
  TempDir dir;
  const auto weights = randomWeights(1);
  writeModel(dir.path() / "m", safetensorsOf(weights, "F32"));
  auto model = loadModel(dir.path() / "m");
  ASSERT_NE(model, nullptr);
  EXPECT_TRUE(model->multilingual());
  // The order is that of the token ids; the keys as written in the JSON are sorted, with <|de|>
  // first.
  EXPECT_EQ(model->languages(), (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(model->weightBytes(), fs::file_size(dir.path() / "m" / "model.safetensors"));

  const std::vector<float> audio = clip();
  TranscribeOptions greedy;
  greedy.temperatures = {0.0f};
  greedy.language = "de";
  const Transcript first = model->transcribe(audio, greedy);
  // The clip's 50 frames and the margin are more than the model's window of 60.
  EXPECT_EQ(model->lastEncoderOutput().size(), static_cast<std::size_t>(kSource * kWidth));
  // The prompt (start, language, task, no timestamps) leaves max_length - 4 tokens.
  ASSERT_FALSE(first.tokens.empty());
  EXPECT_LE(first.tokens.size(), static_cast<std::size_t>(kTarget - 4));
  for (std::size_t i = 0; i < first.tokens.size(); ++i) {
    EXPECT_LT(first.tokens[i], kEnd) << "a special or suppressed token at " << i;
    EXPECT_NE(first.tokens[i], 1) << i;
  }
  // Token 3 is barred only at the start, so the loop above lets it appear later.
  EXPECT_NE(first.tokens[0], 3);
  EXPECT_GT(first.noSpeechProbability, 0);
  EXPECT_LT(first.noSpeechProbability, 1);
  EXPECT_LT(first.averageLogProbability, 0);
  EXPECT_EQ(first.passes, 1);

  // Again, after a call that decoded other audio: nothing of it is left in the caches.
  TranscribeOptions full = greedy;
  full.fullWindow = true;
  model->transcribe(clip(16000), full);
  const Transcript again = model->transcribe(audio, greedy);
  EXPECT_EQ(again.tokens, first.tokens);
  EXPECT_EQ(again.text, first.text);

  // A bound on the tokens cuts the same decoding short.
  TranscribeOptions bounded = greedy;
  bounded.maxTokens = 2;
  const Transcript two = model->transcribe(audio, bounded);
  // Needs a first transcript of at least two tokens, which depends on the seed of the weights.
  EXPECT_EQ(two.tokens, std::vector<int>(first.tokens.begin(), first.tokens.begin() + 2));

  // The fallback passes sample from a seeded generator: the same passes each time.
  TranscribeOptions fallback;
  fallback.logProbThreshold = 0;  // no pass is good enough: every temperature is tried
  const Transcript sampled = model->transcribe(audio, fallback);
  // The default list has six temperatures and ends at 1.0, the one the transcript reports when
  // none before it was accepted.
  EXPECT_EQ(sampled.passes, 6);
  EXPECT_FLOAT_EQ(sampled.temperature, 1.0f);
  // Holds only if the generator starts afresh in each call instead of carrying on from the last.
  EXPECT_EQ(model->transcribe(audio, fallback).tokens, sampled.tokens);

  // A cut window (0.2 s and no margin: 20 of the 60 frames) whose greedy pass fails is widened
  // to the whole window, where every temperature is tried; kept, it has them all itself.
  TranscribeOptions cut = fallback;
  cut.contextMargin = 0;
  const Transcript widened = model->transcribe(std::span(audio).first(3200), cut);
  EXPECT_TRUE(widened.widened);
  // One greedy pass on the cut window, then six on the whole one.
  EXPECT_EQ(widened.passes, 7);
  EXPECT_EQ(model->lastEncoderOutput().size(), static_cast<std::size_t>(kSource * kWidth));
  cut.widen = false;
  const Transcript kept = model->transcribe(std::span(audio).first(3200), cut);
  EXPECT_FALSE(kept.widened);
  EXPECT_EQ(kept.passes, 6);
  // 3200 samples are 20 frames of 160, which the encoder halves to 10 positions.
  EXPECT_EQ(model->lastEncoderOutput().size(), static_cast<std::size_t>(10 * kWidth));

  // Set before the call begins, so no token may be decoded at all.
  std::atomic<bool> cancel{true};
  TranscribeOptions cancelled = greedy;
  cancelled.cancel = &cancel;
  const Transcript stopped = model->transcribe(audio, cancelled);
  EXPECT_TRUE(stopped.cancelled);
  EXPECT_TRUE(stopped.tokens.empty());

  // F16 and BF16 files hold these weights exactly: the same transcript and encoder output.
  const std::vector<float> encoder(model->lastEncoderOutput().begin(), model->lastEncoderOutput().end());
  // Decoded once more because the call before was the cancelled one, and the comparison needs the
  // encoder output of a full greedy run.
  model->transcribe(audio, greedy);
  const std::vector<float> f32Encoder(model->lastEncoderOutput().begin(), model->lastEncoderOutput().end());
  for (const char* dtype : {"F16", "BF16"}) {
    SCOPED_TRACE(dtype);
    writeModel(dir.path() / dtype, safetensorsOf(weights, dtype));
    auto converted = loadModel(dir.path() / dtype);
    ASSERT_NE(converted, nullptr);
    EXPECT_EQ(converted->transcribe(audio, greedy).tokens, first.tokens);
    EXPECT_EQ(std::vector<float>(converted->lastEncoderOutput().begin(), converted->lastEncoderOutput().end()),
              f32Encoder);
  }
}

TEST(WhisperModelTest, LoadErrorsSayWhatIsWrong) {
  TempDir dir;
  const auto weights = randomWeights(2);
  const std::string good = safetensorsOf(weights, "F32");
  // Leaves the tensor out before the file is laid out, so the offsets still fit and only the model
  // can notice the gap.
  auto without = [&](const std::string& name) {
    auto fewer = weights;
    fewer.erase(name);
    return safetensorsOf(fewer, "F32");
  };
  auto reshaped = weights;
  // 2 x 4 is still 8 values, so the file itself is consistent and the refusal has to come from the
  // model's check of the shape.
  reshaped["model.encoder.conv2.bias"].shape = {2, 4};
  // Each case writes a sound model and then spoils one thing, except the first, which writes
  // nothing and so fails on the first file looked for. Three heads don't divide a width of 8, and
  // 20 configured positions exceed the 16 rows stored. The lambdas capture the locals by reference
  // and must run within this test.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* error;
  } cases[] = {
      {"no folder", [](const fs::path&) {}, "config.json"},
      {"no weights", [&](const fs::path& f) { writeModel(f, good); fs::remove(f / "model.safetensors"); },
       "model.safetensors"},
      {"no vocabulary",
       [&](const fs::path& f) { writeModel(f, good); fs::remove(f / "vocab.json"); }, "vocab.json"},
      {"no generation config",
       [&](const fs::path& f) { writeModel(f, good); fs::remove(f / "generation_config.json"); },
       "generation_config.json"},
      {"another model type", [&](const fs::path& f) { writeModel(f, good, [](json& c, json&) { c["model_type"] = "bert"; }); },
       "not describe a Whisper model"},
      {"a dimension missing", [&](const fs::path& f) { writeModel(f, good, [](json& c, json&) { c.erase("d_model"); }); },
       "lacks a dimension"},
      {"heads that do not divide the width",
       [&](const fs::path& f) { writeModel(f, good, [](json& c, json&) { c["decoder_attention_heads"] = 3; }); },
       "lacks a dimension"},
      {"a tensor missing", [&](const fs::path& f) { writeModel(f, without("model.decoder.layers.1.fc2.bias")); },
       "no tensor model.decoder.layers.1.fc2.bias"},
      {"a tensor of another shape", [&](const fs::path& f) { writeModel(f, safetensorsOf(reshaped, "F32")); },
       "is [2, 4], not [8]"},
      {"more positions configured than the checkpoint has",
       [&](const fs::path& f) { writeModel(f, good, [](json& c, json&) { c["max_target_positions"] = 20; }); },
       "embed_positions"},
      {"a truncated file", [&](const fs::path& f) { writeModel(f, good.substr(0, good.size() - 100)); },
       "lies outside"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder of its own for each case, since files left by an earlier one would stand in for
    // those a later case removes.
    const fs::path folder = dir.path() / std::to_string(n++);
    c.make(folder);
    std::string error;
    EXPECT_EQ(Model::load(folder, EngineOptions{.threads = 1}, error), nullptr);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace mv::whisper
