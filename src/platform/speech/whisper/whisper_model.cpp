#include <sched.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <random>

#include <cblas.h>
#include <nlohmann/json.hpp>

#include "platform/speech/whisper/decoding_rules.h"
#include "platform/speech/whisper/log_mel.h"
#include "platform/speech/whisper/safetensors.h"
#include "platform/speech/whisper/tokenizer.h"
#include "platform/speech/whisper/whisper.h"

namespace mv::whisper {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- Element-wise kernels. They run on the calling thread while the BLAS's threads wait, and
// are written as plain loops without branches so that the compiler vectorises them.

// e^x to about 2 ulp over the range where a float is neither 0 nor infinite (Cephes' expf:
// x = n ln 2 + r, |r| <= ln 2 / 2, a degree-6 polynomial for e^r, 2^n put into the exponent).
// Below -87 it gives about 1e-38 instead of a subnormal, which every sum here ignores.
inline float fastExp(float x) {
  x = std::min(std::max(x, -87.0f), 88.0f);
  const float n = (x * 1.44269504088896341f + 12582912.0f) - 12582912.0f;  // round to nearest
  const float r = (x - n * 0.693359375f) + n * 2.12194440e-4f;
  const float z = r * r;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * z + r + 1.0f;
  const auto scale = std::bit_cast<float>(static_cast<std::int32_t>(n + 127.0f) << 23);
  return p * scale;
}

// The element-wise kernels are also built for AVX2 with FMA, picked at load time where the CPU
// has them: eight lanes instead of four, while the BLAS's other threads wait. Not under the
// sanitizers: the picking runs while the dynamic linker relocates the program, before their
// runtime is set up, and instrumented, it crashes there.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define MURMURVANE_NO_CLONES 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define MURMURVANE_NO_CLONES 1
#endif
#ifdef MURMURVANE_NO_CLONES
#define MURMURVANE_VECTOR_CLONES
#else
#define MURMURVANE_VECTOR_CLONES __attribute__((target_clones("arch=haswell", "default")))
#endif

// The exact (erf) GELU, as the models were trained with: erf by Abramowitz and Stegun 7.1.26,
// absolute error below 1.5e-7.
MURMURVANE_VECTOR_CLONES void gelu(float* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const float v = x[i];
    const float a = std::fabs(v) * 0.70710678118654752f;
    const float t = 1.0f / (1.0f + 0.3275911f * a);
    const float poly = t * (0.254829592f + t * (-0.284496736f + t * (1.421413741f + t * (-1.453152027f + t * 1.061405429f))));
    const float e = 1.0f - poly * fastExp(-a * a);
    const float erf = std::copysign(e, v);
    x[i] = 0.5f * v * (1.0f + erf);
  }
}

// Softmax of the first `n` of `row` in place; the rest (masked keys) are set to zero up to
// `width`. The maximum and the sum are taken in eight lanes so that they vectorise without
// reassociating anything the compiler may not.
MURMURVANE_VECTOR_CLONES void softmax(float* row, std::size_t n, std::size_t width) {
  constexpr std::size_t kLanes = 8;
  float lanes[kLanes];
  std::fill_n(lanes, kLanes, -std::numeric_limits<float>::infinity());
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) lanes[j] = lanes[j] > row[i + j] ? lanes[j] : row[i + j];
  }
  for (; i < n; ++i) lanes[0] = lanes[0] > row[i] ? lanes[0] : row[i];
  const float top = *std::max_element(lanes, lanes + kLanes);
  for (i = 0; i < n; ++i) row[i] = fastExp(row[i] - top);
  std::fill_n(lanes, kLanes, 0.0f);
  for (i = 0; i + kLanes <= n; i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) lanes[j] += row[i + j];
  }
  for (; i < n; ++i) lanes[0] += row[i];
  float sum = 0;
  for (float lane : lanes) sum += lane;
  const float inverse = 1.0f / sum;
  for (i = 0; i < n; ++i) row[i] *= inverse;
  std::fill(row + n, row + width, 0.0f);
}

// ---- The network's parameters, spans into the mapped file (or into converted copies).

struct Linear {
  std::span<const float> weight;  // [out x in], as the checkpoint stores it
  std::span<const float> bias;    // [out], or empty
  int in = 0;
  int out = 0;
};

struct Norm {
  std::span<const float> weight;
  std::span<const float> bias;
};

struct EncoderLayer {
  Norm attentionNorm;
  Linear q, k, v, o;
  Norm ffnNorm;
  Linear fc1, fc2;
};

struct DecoderLayer {
  Norm selfNorm;
  Linear q, k, v, o;
  Norm crossNorm;
  Linear crossQ, crossK, crossV, crossO;
  Norm ffnNorm;
  Linear fc1, fc2;
};

struct Config {
  int width = 0;  // d_model
  int encoderLayers = 0, encoderHeads = 0, encoderFfn = 0;
  int decoderLayers = 0, decoderHeads = 0, decoderFfn = 0;
  int mels = 0;
  int sourcePositions = 0;  // encoder frames of a full window, after the stride-2 convolution
  int targetPositions = 0;
  int vocabulary = 0;
  bool scaleEmbedding = false;
};

// y[rows x out] = x[rows x in] W^T + b, or, with `accumulate`, y += x W^T + b (the residual
// added in the same product). A single row is a matrix-vector product.
void linear(const Linear& l, const float* x, int rows, float* y, bool accumulate = false) {
  if (!l.bias.empty()) {
    for (int r = 0; r < rows; ++r) {
      float* row = y + static_cast<std::size_t>(r) * l.out;
      if (accumulate) {
        for (int i = 0; i < l.out; ++i) row[i] += l.bias[i];
      } else {
        std::copy(l.bias.begin(), l.bias.end(), row);
      }
    }
  }
  const float beta = accumulate || !l.bias.empty() ? 1.0f : 0.0f;
  if (rows == 1) {
    cblas_sgemv(CblasRowMajor, CblasNoTrans, l.out, l.in, 1.0f, l.weight.data(), l.in, x, 1, beta, y, 1);
  } else {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, l.out, l.in, 1.0f, x, l.in, l.weight.data(), l.in, beta,
                y, l.out);
  }
}

void layerNorm(const Norm& norm, const float* x, int rows, int width, float* y) {
  for (int r = 0; r < rows; ++r) {
    const float* in = x + static_cast<std::size_t>(r) * width;
    float* out = y + static_cast<std::size_t>(r) * width;
    float mean = 0;
    for (int i = 0; i < width; ++i) mean += in[i];
    mean /= static_cast<float>(width);
    float variance = 0;
    for (int i = 0; i < width; ++i) variance += (in[i] - mean) * (in[i] - mean);
    variance /= static_cast<float>(width);
    const float inverse = 1.0f / std::sqrt(variance + 1e-5f);
    for (int i = 0; i < width; ++i) out[i] = (in[i] - mean) * inverse * norm.weight[i] + norm.bias[i];
  }
}

// Grows `v` to at least `n` elements; the decoder's buffers are sized before its loop, so no
// step allocates.
void reserve(std::vector<float>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
}

// The text of a JSON value that should be a positive count, or zero.
int count(const nlohmann::json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || !it->is_number_integer()) return 0;
  const auto v = it->get<std::int64_t>();
  return v > 0 && v < (1 << 24) ? static_cast<int>(v) : 0;
}

int threadsFor(const EngineOptions& options) {
  if (options.threads > 0) return options.threads;
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = 1;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
  return std::clamp(cores, 1, 8);
}

// A uniform double in [0, 1) from the generator's bits, the same on every standard library.
double uniform(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

class WhisperModel final : public Model {
 public:
  WhisperModel(Config config, std::unique_ptr<SafeTensors> file, Tokenizer tokenizer, DecodingRules rules, int threads)
      : config_(config),
        file_(std::move(file)),
        tokenizer_(std::move(tokenizer)),
        rules_(std::move(rules)),
        mel_(config.mels),
        threads_(threads) {}
  WhisperModel(const WhisperModel&) = delete;
  WhisperModel& operator=(const WhisperModel&) = delete;

  // Finds every parameter at the shape the configuration gives it; false with `error` set when
  // one is missing or of another shape.
  bool bind(std::string& error);

  bool multilingual() const override { return rules_.multilingual(); }
  std::vector<std::string> languages() const override;
  Transcript transcribe(std::span<const float> samples, const TranscribeOptions& options) override;
  std::span<const float> lastEncoderOutput() const override {
    return {encoderOut_.data(), static_cast<std::size_t>(frames_) * config_.width};
  }
  std::size_t weightBytes() const override { return file_->fileSize(); }

 private:
  // The encoder over `mel` ([mels x melFrames]); leaves [frames_ x width] in encoderOut_.
  // False when cancelled.
  bool encode(const std::vector<float>& mel, int melFrames, const std::atomic<bool>* cancel);
  void encoderAttention(const EncoderLayer& layer, int frames);
  // Each decoder layer's cross-attention keys and values from encoderOut_.
  void crossKeysValues();
  // The decoder over `tokens` at positions from `start` on, the self-attention's cache
  // extended; leaves the logits of the rows `logitRows` names (indices into `tokens`) in
  // logits_, one row of vocabulary each.
  void decode(std::span<const int> tokens, int start, std::span<const int> logitRows);
  // Attention of `rows` queries (q: [rows x width]) over `keys` keys and values ([keys x
  // width]), all heads in two products; row r sees keys up to `visible + r` (exclusive) when
  // `causal`. Writes ctx [rows x width].
  void attention(const float* q, int rows, const float* k, const float* v, int keys, bool causal, int visible,
                 float* ctx);

  struct Pass {
    std::vector<int> tokens;
    double sumLogProbability = 0;
    bool cancelled = false;
    bool abandoned = false;  // given up in a repetition loop
    bool truncated = false;  // ran out of tokens before the end of text
  };
  // `loopRatio`: the compression ratio past which the pass is given up early; zero: never.
  Pass decodePass(std::span<const int> prompt, float temperature, int maxTokens, double loopRatio,
                  std::uint64_t seed, const std::atomic<bool>* cancel, double* noSpeech);

  Config config_;
  std::unique_ptr<SafeTensors> file_;
  std::vector<std::vector<float>> owned_;  // converted F16/BF16 tensors, reordered convolutions
  Tokenizer tokenizer_;
  DecodingRules rules_;
  LogMel mel_;
  int threads_;

  std::span<const float> conv1Bias_, conv2Bias_, encoderPositions_;
  std::vector<float> conv1_, conv2_;  // [width x (3 * channels)], kernel tap major
  std::vector<EncoderLayer> encoderLayers_;
  Norm encoderNorm_;
  std::span<const float> tokenEmbedding_, decoderPositions_, output_;
  std::vector<DecoderLayer> decoderLayers_;
  Norm decoderNorm_;

  // Buffers, grown as needed and kept between calls.
  int frames_ = 0;
  std::vector<float> encoderOut_;
  std::vector<float> melPadded_, columns_, conv1Out_, x_, h_, q_, k_, v_, ctx_, scores_, ffn_;
  std::vector<std::vector<float>> selfK_, selfV_, crossK_, crossV_;
  std::vector<float> dx_, dh_, dq_, dctx_, dqBlock_, dscores_, dctxBlock_, dffn_, logitInput_, logits_;
};

bool WhisperModel::bind(std::string& error) {
  const int d = config_.width;
  auto get = [&](const std::string& name, std::initializer_list<std::int64_t> shape) -> std::span<const float> {
    if (!error.empty()) return {};
    auto span = file_->floats(name, std::vector<std::int64_t>(shape), owned_, error);
    return span ? *span : std::span<const float>{};
  };
  auto linearOf = [&](const std::string& prefix, int in, int out, bool bias) {
    Linear l;
    l.in = in;
    l.out = out;
    l.weight = get(prefix + ".weight", {out, in});
    if (bias) l.bias = get(prefix + ".bias", {out});
    return l;
  };
  auto normOf = [&](const std::string& prefix) {
    return Norm{get(prefix + ".weight", {d}), get(prefix + ".bias", {d})};
  };
  // The convolutions' weights [out][in][tap] reordered to [out][tap][in], so that the columns
  // of three consecutive time-major frames are one contiguous run (see encode()).
  auto convolution = [&](const std::string& prefix, int in, std::vector<float>& reordered) {
    auto w = get(prefix + ".weight", {d, in, 3});
    if (w.empty()) return;
    reordered.resize(static_cast<std::size_t>(d) * 3 * in);
    for (int o = 0; o < d; ++o) {
      for (int c = 0; c < in; ++c) {
        for (int t = 0; t < 3; ++t) {
          reordered[(static_cast<std::size_t>(o) * 3 + t) * in + c] = w[(static_cast<std::size_t>(o) * in + c) * 3 + t];
        }
      }
    }
  };

  convolution("model.encoder.conv1", config_.mels, conv1_);
  conv1Bias_ = get("model.encoder.conv1.bias", {d});
  convolution("model.encoder.conv2", d, conv2_);
  conv2Bias_ = get("model.encoder.conv2.bias", {d});
  encoderPositions_ = get("model.encoder.embed_positions.weight", {config_.sourcePositions, d});
  for (int i = 0; i < config_.encoderLayers; ++i) {
    const std::string p = "model.encoder.layers." + std::to_string(i);
    EncoderLayer l;
    l.attentionNorm = normOf(p + ".self_attn_layer_norm");
    l.q = linearOf(p + ".self_attn.q_proj", d, d, true);
    l.k = linearOf(p + ".self_attn.k_proj", d, d, false);
    l.v = linearOf(p + ".self_attn.v_proj", d, d, true);
    l.o = linearOf(p + ".self_attn.out_proj", d, d, true);
    l.ffnNorm = normOf(p + ".final_layer_norm");
    l.fc1 = linearOf(p + ".fc1", d, config_.encoderFfn, true);
    l.fc2 = linearOf(p + ".fc2", config_.encoderFfn, d, true);
    encoderLayers_.push_back(l);
  }
  encoderNorm_ = normOf("model.encoder.layer_norm");

  tokenEmbedding_ = get("model.decoder.embed_tokens.weight", {config_.vocabulary, d});
  decoderPositions_ = get("model.decoder.embed_positions.weight", {config_.targetPositions, d});
  for (int i = 0; i < config_.decoderLayers; ++i) {
    const std::string p = "model.decoder.layers." + std::to_string(i);
    DecoderLayer l;
    l.selfNorm = normOf(p + ".self_attn_layer_norm");
    l.q = linearOf(p + ".self_attn.q_proj", d, d, true);
    l.k = linearOf(p + ".self_attn.k_proj", d, d, false);
    l.v = linearOf(p + ".self_attn.v_proj", d, d, true);
    l.o = linearOf(p + ".self_attn.out_proj", d, d, true);
    l.crossNorm = normOf(p + ".encoder_attn_layer_norm");
    l.crossQ = linearOf(p + ".encoder_attn.q_proj", d, d, true);
    l.crossK = linearOf(p + ".encoder_attn.k_proj", d, d, false);
    l.crossV = linearOf(p + ".encoder_attn.v_proj", d, d, true);
    l.crossO = linearOf(p + ".encoder_attn.out_proj", d, d, true);
    l.ffnNorm = normOf(p + ".final_layer_norm");
    l.fc1 = linearOf(p + ".fc1", d, config_.decoderFfn, true);
    l.fc2 = linearOf(p + ".fc2", config_.decoderFfn, d, true);
    decoderLayers_.push_back(l);
  }
  decoderNorm_ = normOf("model.decoder.layer_norm");
  // The output projection is tied to the token embedding; a checkpoint may still carry it.
  output_ = file_->find("proj_out.weight") ? get("proj_out.weight", {config_.vocabulary, d}) : tokenEmbedding_;
  if (!error.empty()) return false;

  const auto keys = static_cast<std::size_t>(config_.targetPositions) * d;
  selfK_.assign(config_.decoderLayers, std::vector<float>(keys));
  selfV_.assign(config_.decoderLayers, std::vector<float>(keys));
  crossK_.resize(config_.decoderLayers);
  crossV_.resize(config_.decoderLayers);
  return true;
}

std::vector<std::string> WhisperModel::languages() const {
  if (!rules_.multilingual()) return {"en"};
  // In the order of their token ids, which is the order generation_config lists them in.
  std::vector<std::pair<int, std::string>> byId;
  for (const auto& [code, id] : rules_.languages) byId.emplace_back(id, code);
  std::sort(byId.begin(), byId.end());
  std::vector<std::string> codes;
  for (auto& [id, code] : byId) codes.push_back(std::move(code));
  return codes;
}

bool WhisperModel::encode(const std::vector<float>& mel, int melFrames, const std::atomic<bool>* cancel) {
  const int d = config_.width;
  const int m = config_.mels;
  const int frames = melFrames / 2;
  const auto fd = static_cast<std::size_t>(frames) * d;

  // conv1 (kernel 3, stride 1, padding 1) as one product: the mel time-major with a zero frame
  // on each side, so that output frame t's columns are the three frames t-1, t, t+1, one
  // contiguous run of 3 * mels floats.
  reserve(melPadded_, static_cast<std::size_t>(melFrames + 2) * m);
  std::fill_n(melPadded_.begin(), m, 0.0f);
  std::fill_n(melPadded_.begin() + static_cast<std::ptrdiff_t>(melFrames + 1) * m, m, 0.0f);
  for (int c = 0; c < m; ++c) {
    for (int f = 0; f < melFrames; ++f) {
      melPadded_[static_cast<std::size_t>(f + 1) * m + c] = mel[static_cast<std::size_t>(c) * melFrames + f];
    }
  }
  // The BLAS wants a leading dimension no shorter than a row, so the overlapping runs are
  // copied out (im2col).
  reserve(columns_, static_cast<std::size_t>(melFrames) * 3 * std::max(m, d));
  for (int f = 0; f < melFrames; ++f) {
    std::copy_n(melPadded_.begin() + static_cast<std::ptrdiff_t>(f) * m, 3 * m,
                columns_.begin() + static_cast<std::ptrdiff_t>(f) * 3 * m);
  }
  reserve(conv1Out_, static_cast<std::size_t>(melFrames + 2) * d);
  float* conv1 = conv1Out_.data() + d;  // the first row is conv2's left padding
  for (int f = 0; f < melFrames; ++f) std::copy(conv1Bias_.begin(), conv1Bias_.end(), conv1 + static_cast<std::size_t>(f) * d);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, melFrames, d, 3 * m, 1.0f, columns_.data(), 3 * m, conv1_.data(),
              3 * m, 1.0f, conv1, d);
  gelu(conv1, static_cast<std::size_t>(melFrames) * d);
  std::fill_n(conv1Out_.begin(), d, 0.0f);
  std::fill_n(conv1Out_.begin() + static_cast<std::ptrdiff_t>(melFrames + 1) * d, d, 0.0f);

  // conv2 (kernel 3, stride 2, padding 1): output frame t reads frames 2t-1, 2t, 2t+1.
  for (int t = 0; t < frames; ++t) {
    std::copy_n(conv1Out_.begin() + static_cast<std::ptrdiff_t>(2 * t) * d, 3 * d,
                columns_.begin() + static_cast<std::ptrdiff_t>(t) * 3 * d);
  }
  reserve(x_, fd);
  for (int t = 0; t < frames; ++t) std::copy(conv2Bias_.begin(), conv2Bias_.end(), x_.begin() + static_cast<std::ptrdiff_t>(t) * d);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, frames, d, 3 * d, 1.0f, columns_.data(), 3 * d, conv2_.data(),
              3 * d, 1.0f, x_.data(), d);
  gelu(x_.data(), fd);
  // The positions of the frames kept: the model's first `frames`.
  for (std::size_t i = 0; i < fd; ++i) x_[i] += encoderPositions_[i];

  reserve(h_, fd);
  reserve(ffn_, static_cast<std::size_t>(frames) * config_.encoderFfn);
  for (const EncoderLayer& layer : encoderLayers_) {
    if (cancel && cancel->load()) return false;
    layerNorm(layer.attentionNorm, x_.data(), frames, d, h_.data());
    encoderAttention(layer, frames);
    linear(layer.o, ctx_.data(), frames, x_.data(), /*accumulate=*/true);
    layerNorm(layer.ffnNorm, x_.data(), frames, d, h_.data());
    linear(layer.fc1, h_.data(), frames, ffn_.data());
    gelu(ffn_.data(), static_cast<std::size_t>(frames) * config_.encoderFfn);
    linear(layer.fc2, ffn_.data(), frames, x_.data(), /*accumulate=*/true);
  }
  reserve(encoderOut_, fd);
  layerNorm(encoderNorm_, x_.data(), frames, d, encoderOut_.data());
  frames_ = frames;
  return true;
}

void WhisperModel::encoderAttention(const EncoderLayer& layer, int frames) {
  const int d = config_.width;
  const int heads = config_.encoderHeads;
  const int dh = d / heads;
  const auto fd = static_cast<std::size_t>(frames) * d;
  reserve(q_, fd);
  reserve(k_, fd);
  reserve(v_, fd);
  reserve(ctx_, fd);
  reserve(scores_, static_cast<std::size_t>(frames) * frames);
  linear(layer.q, h_.data(), frames, q_.data());
  linear(layer.k, h_.data(), frames, k_.data());
  linear(layer.v, h_.data(), frames, v_.data());
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  // A head at a time: each product is large enough for every thread.
  for (int head = 0; head < heads; ++head) {
    const int offset = head * dh;
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, frames, frames, dh, scale, q_.data() + offset, d,
                k_.data() + offset, d, 0.0f, scores_.data(), frames);
    for (int r = 0; r < frames; ++r) {
      softmax(scores_.data() + static_cast<std::size_t>(r) * frames, frames, frames);
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, frames, dh, frames, 1.0f, scores_.data(), frames,
                v_.data() + offset, d, 0.0f, ctx_.data() + offset, d);
  }
}

void WhisperModel::crossKeysValues() {
  const auto size = static_cast<std::size_t>(frames_) * config_.width;
  for (int i = 0; i < config_.decoderLayers; ++i) {
    reserve(crossK_[i], size);
    reserve(crossV_[i], size);
    linear(decoderLayers_[i].crossK, encoderOut_.data(), frames_, crossK_[i].data());
    linear(decoderLayers_[i].crossV, encoderOut_.data(), frames_, crossV_[i].data());
  }
}

void WhisperModel::attention(const float* q, int rows, const float* k, const float* v, int keys, bool causal,
                             int visible, float* ctx) {
  const int d = config_.width;
  const int heads = config_.decoderHeads;
  const int dh = d / heads;
  const int blockRows = heads * rows;
  // Row (head, r) of the query block is query r with every other head's part zero: one
  // product then gives every head's scores over all keys, read once. The wasted
  // multiplications cost less than a call per head for so few queries.
  float* qBlock = dqBlock_.data();
  std::fill_n(qBlock, static_cast<std::size_t>(blockRows) * d, 0.0f);
  for (int head = 0; head < heads; ++head) {
    for (int r = 0; r < rows; ++r) {
      std::copy_n(q + static_cast<std::size_t>(r) * d + head * dh, dh,
                  qBlock + static_cast<std::size_t>(head * rows + r) * d + head * dh);
    }
  }
  float* scores = dscores_.data();
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, blockRows, keys, d, scale, qBlock, d, k, d, 0.0f, scores, keys);
  for (int head = 0; head < heads; ++head) {
    for (int r = 0; r < rows; ++r) {
      const int seen = causal ? std::min(keys, visible + r) : keys;
      softmax(scores + static_cast<std::size_t>(head * rows + r) * keys, static_cast<std::size_t>(seen),
              static_cast<std::size_t>(keys));
    }
  }
  float* block = dctxBlock_.data();
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, blockRows, d, keys, 1.0f, scores, keys, v, d, 0.0f, block, d);
  for (int head = 0; head < heads; ++head) {
    for (int r = 0; r < rows; ++r) {
      std::copy_n(block + static_cast<std::size_t>(head * rows + r) * d + head * dh, dh,
                  ctx + static_cast<std::size_t>(r) * d + head * dh);
    }
  }
}

void WhisperModel::decode(std::span<const int> tokens, int start, std::span<const int> logitRows) {
  const int d = config_.width;
  const int rows = static_cast<int>(tokens.size());
  float* x = dx_.data();
  float* h = dh_.data();
  const float embedScale = config_.scaleEmbedding ? std::sqrt(static_cast<float>(d)) : 1.0f;
  for (int r = 0; r < rows; ++r) {
    const float* e = tokenEmbedding_.data() + static_cast<std::size_t>(tokens[r]) * d;
    const float* p = decoderPositions_.data() + static_cast<std::size_t>(start + r) * d;
    for (int i = 0; i < d; ++i) x[static_cast<std::size_t>(r) * d + i] = e[i] * embedScale + p[i];
  }
  for (int i = 0; i < config_.decoderLayers; ++i) {
    const DecoderLayer& layer = decoderLayers_[i];
    layerNorm(layer.selfNorm, x, rows, d, h);
    linear(layer.q, h, rows, dq_.data());
    float* keys = selfK_[i].data();
    float* values = selfV_[i].data();
    linear(layer.k, h, rows, keys + static_cast<std::size_t>(start) * d);
    linear(layer.v, h, rows, values + static_cast<std::size_t>(start) * d);
    attention(dq_.data(), rows, keys, values, start + rows, /*causal=*/true, start + 1, dctx_.data());
    linear(layer.o, dctx_.data(), rows, x, /*accumulate=*/true);

    layerNorm(layer.crossNorm, x, rows, d, h);
    linear(layer.crossQ, h, rows, dq_.data());
    attention(dq_.data(), rows, crossK_[i].data(), crossV_[i].data(), frames_, /*causal=*/false, 0, dctx_.data());
    linear(layer.crossO, dctx_.data(), rows, x, /*accumulate=*/true);

    layerNorm(layer.ffnNorm, x, rows, d, h);
    linear(layer.fc1, h, rows, dffn_.data());
    gelu(dffn_.data(), static_cast<std::size_t>(rows) * config_.decoderFfn);
    linear(layer.fc2, dffn_.data(), rows, x, /*accumulate=*/true);
  }
  const int n = static_cast<int>(logitRows.size());
  for (int r = 0; r < n; ++r) {
    layerNorm(decoderNorm_, x + static_cast<std::size_t>(logitRows[r]) * d, 1, d,
              logitInput_.data() + static_cast<std::size_t>(r) * d);
  }
  const int vocabulary = config_.vocabulary;
  if (n == 1) {
    cblas_sgemv(CblasRowMajor, CblasNoTrans, vocabulary, d, 1.0f, output_.data(), d, logitInput_.data(), 1, 0.0f,
                logits_.data(), 1);
  } else {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, vocabulary, d, 1.0f, logitInput_.data(), d, output_.data(),
                d, 0.0f, logits_.data(), vocabulary);
  }
}

WhisperModel::Pass WhisperModel::decodePass(std::span<const int> prompt, float temperature, int maxTokens,
                                            double loopRatio, std::uint64_t seed, const std::atomic<bool>* cancel,
                                            double* noSpeech) {
  Pass pass;
  const int vocabulary = config_.vocabulary;
  const int promptLength = static_cast<int>(prompt.size());
  // The prompt in one pass; the logits after the start of transcript give the no-speech
  // probability, those after the prompt's last token the first word.
  const int rows[] = {0, promptLength - 1};
  decode(prompt, 0, std::span<const int>(rows).subspan(noSpeech ? 0 : 1));
  std::span<float> logits(logits_.data(), static_cast<std::size_t>(vocabulary));
  if (noSpeech) {
    *noSpeech = 0;
    if (rules_.noSpeech && *rules_.noSpeech < vocabulary) {
      float top = *std::max_element(logits.begin(), logits.end());
      double sum = 0;
      for (float l : logits) sum += std::exp(static_cast<double>(l - top));
      *noSpeech = std::exp(static_cast<double>(logits[*rules_.noSpeech] - top)) / sum;
    }
    std::copy_n(logits_.begin() + vocabulary, vocabulary, logits_.begin());
  }

  std::mt19937_64 rng(seed);
  int position = promptLength;
  while (true) {
    rules_.suppressLogits(logits, pass.tokens.size());
    const float top = *std::max_element(logits.begin(), logits.end());
    int next = 0;
    if (temperature <= 0) {
      next = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    } else {
      // Sampled from softmax(logits / temperature), in double so that the draw is exact.
      double total = 0;
      for (float l : logits) {
        if (std::isfinite(l)) total += std::exp(static_cast<double>(l - top) / temperature);
      }
      double draw = uniform(rng) * total;
      next = -1;
      for (int t = 0; t < vocabulary; ++t) {
        if (!std::isfinite(logits[t])) continue;
        next = t;
        draw -= std::exp(static_cast<double>(logits[t] - top) / temperature);
        if (draw < 0) break;
      }
    }
    double sum = 0;
    for (float l : logits) sum += fastExp(l - top);
    pass.sumLogProbability += static_cast<double>(logits[next] - top) - std::log(sum);
    if (next == rules_.endOfText) break;
    pass.tokens.push_back(next);
    if (static_cast<int>(pass.tokens.size()) >= maxTokens) {
      pass.truncated = true;
      break;
    }
    // A pass caught in a repetition loop would run to the bound and fail the compression
    // check at its end; while a later temperature can take over, it is given up as soon as
    // its text fails the check, sparing the hundreds of steps of the loop.
    if (loopRatio > 0 && pass.tokens.size() >= 32 && pass.tokens.size() % 16 == 0 &&
        compressionRatio(tokenizer_.decode(pass.tokens)) > loopRatio) {
      pass.abandoned = true;
      break;
    }
    if (cancel && cancel->load()) {
      pass.cancelled = true;
      break;
    }
    const int token[] = {next};
    const int row[] = {0};
    decode(token, position++, row);
  }
  return pass;
}

Transcript WhisperModel::transcribe(std::span<const float> samples, const TranscribeOptions& options) {
  Transcript result;
  openblas_set_num_threads(threads_);  // a setting of the process: another model may have changed it
  const int window = std::min(kWindowFrames, 2 * config_.sourcePositions);
  samples = samples.first(std::min(samples.size(), static_cast<std::size_t>(window) * kHop));
  int melFrames = window;
  if (!options.fullWindow) {
    const auto clip = static_cast<int>((samples.size() + kHop - 1) / kHop);
    melFrames = std::min(window, clip + std::max(0, options.contextMargin));
    melFrames = std::max(2, (melFrames + 1) / 2 * 2);  // even: the second convolution halves it
  }

  const std::vector<int> prompt = rules_.prompt(options.language);
  const int promptLength = static_cast<int>(prompt.size());
  const int room = std::min(rules_.maxLength, config_.targetPositions) - promptLength;
  const int maxTokens = options.maxTokens > 0 ? std::min(options.maxTokens, room) : room;
  if (promptLength == 0 || maxTokens <= 0) return result;
  const auto d = static_cast<std::size_t>(config_.width);
  const auto promptRows = static_cast<std::size_t>(promptLength);
  const auto blockRows = promptRows * static_cast<std::size_t>(config_.decoderHeads);
  const auto maxKeys = static_cast<std::size_t>(std::max(window / 2, config_.targetPositions));
  reserve(dx_, promptRows * d);
  reserve(dh_, promptRows * d);
  reserve(dq_, promptRows * d);
  reserve(dctx_, promptRows * d);
  reserve(dqBlock_, blockRows * d);
  reserve(dctxBlock_, blockRows * d);
  reserve(dscores_, blockRows * maxKeys);
  reserve(dffn_, promptRows * config_.decoderFfn);
  reserve(logitInput_, 2 * d);
  reserve(logits_, 2 * static_cast<std::size_t>(config_.vocabulary));

  std::vector<float> temperatures = options.temperatures;
  if (temperatures.empty()) temperatures.push_back(0.0f);
  // The cut window is tried with the greedy pass alone. The model never heard a window end
  // before 30 s: on a cut one it may miss the speech's end and loop, and when that pass fails
  // the checks, the whole window is encoded and every temperature tried on it.
  const bool cut = melFrames < window;
  bool whole = !cut;
  while (true) {
    auto start = Clock::now();
    const std::vector<float> mel = mel_.compute(samples, melFrames);
    result.melSeconds += secondsSince(start);
    start = Clock::now();
    const bool encoded = encode(mel, melFrames, options.cancel);
    result.encoderSeconds += secondsSince(start);
    if (!encoded) {
      result.cancelled = true;
      return result;
    }

    start = Clock::now();
    crossKeysValues();
    // The last window tried: every temperature is tried on it.
    const bool last = whole || !options.widen;
    const std::size_t tries = last ? temperatures.size() : 1;
    bool good = false;
    for (std::size_t i = 0; i < tries; ++i) {
      const float temperature = last ? temperatures[i] : 0.0f;
      // Given up early when looping while a later pass can take over.
      const double loopRatio = i + 1 < tries || !last ? options.compressionThreshold : 0.0;
      double noSpeech = 0;
      Pass pass = decodePass(prompt, temperature, maxTokens, loopRatio, /*seed=*/i, options.cancel,
                             i == 0 ? &noSpeech : nullptr);
      if (i == 0) result.noSpeechProbability = noSpeech;
      result.tokens = std::move(pass.tokens);
      result.text = tokenizer_.decode(result.tokens);
      result.text.erase(0, result.text.find_first_not_of(' '));
      // The end of text's probability counts as one more token.
      result.averageLogProbability = pass.sumLogProbability / static_cast<double>(result.tokens.size() + 1);
      result.compressionRatio = result.text.empty() ? 0 : compressionRatio(result.text);
      result.temperature = temperature;
      ++result.passes;
      if (pass.cancelled || (options.cancel && options.cancel->load())) {
        result.cancelled = true;
        break;
      }
      // A pass cut off by the token bound has not said where the speech ends: the caller's
      // bound is what speech can hold, so more is a loop that the compression check missed.
      good = !pass.abandoned && !pass.truncated && result.averageLogProbability >= options.logProbThreshold &&
             result.compressionRatio <= options.compressionThreshold;
      if (good) break;
    }
    result.decoderSeconds += secondsSince(start);
    if (good || result.cancelled || last) break;
    whole = true;
    result.widened = true;
    melFrames = window;
  }
  return result;
}

std::optional<nlohmann::json> readJson(const std::filesystem::path& path, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "Cannot read " + path.string() + "; the model is not loaded.";
    return std::nullopt;
  }
  nlohmann::json json = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) {
    error = path.string() + " is not a JSON object; the model is not loaded.";
    return std::nullopt;
  }
  return json;
}

}  // namespace

std::unique_ptr<Model> Model::load(const std::filesystem::path& folder, const EngineOptions& options,
                                   std::string& error) {
  error.clear();
  auto json = readJson(folder / "config.json", error);
  if (!json) return nullptr;
  if (json->value("model_type", "") != "whisper") {
    error = (folder / "config.json").string() + " does not describe a Whisper model; it is not loaded.";
    return nullptr;
  }
  Config config;
  config.width = count(*json, "d_model");
  config.encoderLayers = count(*json, "encoder_layers");
  config.encoderHeads = count(*json, "encoder_attention_heads");
  config.encoderFfn = count(*json, "encoder_ffn_dim");
  config.decoderLayers = count(*json, "decoder_layers");
  config.decoderHeads = count(*json, "decoder_attention_heads");
  config.decoderFfn = count(*json, "decoder_ffn_dim");
  config.mels = count(*json, "num_mel_bins");
  config.sourcePositions = count(*json, "max_source_positions");
  config.targetPositions = count(*json, "max_target_positions");
  config.vocabulary = count(*json, "vocab_size");
  config.scaleEmbedding = json->value("scale_embedding", false);
  if (!config.width || !config.encoderLayers || !config.encoderHeads || !config.encoderFfn || !config.decoderLayers ||
      !config.decoderHeads || !config.decoderFfn || !config.mels || !config.sourcePositions ||
      !config.targetPositions || !config.vocabulary || config.width % config.encoderHeads != 0 ||
      config.width % config.decoderHeads != 0) {
    error = (folder / "config.json").string() + " lacks a dimension of the network or has one that does not fit; the model is not loaded.";
    return nullptr;
  }
  const std::string activation = json->value("activation_function", "gelu");
  if (activation != "gelu") {
    error = "The model's activation " + activation + " is not supported (only gelu is); it is not loaded.";
    return nullptr;
  }

  std::string detail;
  auto tokenizer = Tokenizer::load(folder, detail);
  std::optional<DecodingRules> rules;
  if (tokenizer) rules = DecodingRules::load(folder, *tokenizer, detail);
  if (!rules) {
    error = "The model in " + folder.string() + " is not loaded: " + detail + ".";
    return nullptr;
  }
  if (tokenizer->size() > config.vocabulary) {
    error = "The model's tokenizer has more tokens than its network's " + std::to_string(config.vocabulary) +
            "; it is not loaded.";
    return nullptr;
  }
  auto file = SafeTensors::open(folder / "model.safetensors", error);
  if (!file) return nullptr;

  const int threads = threadsFor(options);
  openblas_set_num_threads(threads);
  auto model = std::make_unique<WhisperModel>(config, std::move(file), std::move(*tokenizer), std::move(*rules), threads);
  if (!model->bind(error)) return nullptr;
  return model;
}

}  // namespace mv::whisper
