#pragma once

// Speech to text with a Whisper model kept in a folder as the model hub serves it:
// config.json, generation_config.json, model.safetensors (F32 weights mapped from the file,
// never copied whole; F16 or BF16 ones converted to F32 once, at load, into memory of the
// model's own: 4 bytes a weight), vocab.json and added_tokens.json or tokenizer.json.
// Matrix products go to the BLAS; the BLAS's threads are the only ones the engine uses.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace mv::whisper {

struct EngineOptions {
  // Threads for the matrix products. Zero: the cores this process may run on, at most 8.
  int threads = 0;
};

struct TranscribeOptions {
  // The language's code as the model names it ("de"). Empty, or one the model does not speak:
  // English.
  std::string language;
  // Encode the whole 30 s window, as the model was trained, from the start. Otherwise the clip's
  // frames and a margin are encoded first, decoded greedily, and only when that pass fails the
  // checks below is the whole window encoded and decoded at every temperature.
  bool fullWindow = false;
  // False: the cut window is kept whatever its passes give, every temperature tried on it. For
  // comparing the cut window with a reference.
  bool widen = true;
  // When the window is cut: mel frames (10 ms each) encoded past the clip's end, so that the
  // model hears the speech end.
  int contextMargin = 100;
  // Read between decoder steps and encoder layers; once true, the call returns what it has,
  // with `cancelled` set.
  const std::atomic<bool>* cancel = nullptr;
  // Decoding temperatures tried in turn while a pass fails the checks below (the first is the
  // greedy pass): average log-probability below logProbThreshold or compression ratio above
  // compressionThreshold.
  std::vector<float> temperatures{0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
  double logProbThreshold = -1.0;
  double compressionThreshold = 2.4;
  // Tokens generated at most; zero: what the model's max_length leaves after the prompt. A pass
  // that reaches the bound fails the checks too, as a loop: the bound should be what the clip
  // can hold.
  int maxTokens = 0;
};

struct Transcript {
  std::string text;  // as the model wrote it, without the leading space
  std::vector<int> tokens;
  double noSpeechProbability = 0;  // of the no-speech token at the first step
  double averageLogProbability = 0;
  double compressionRatio = 0;
  float temperature = 0;  // of the pass kept
  int passes = 0;         // decoding passes made, the fallbacks included
  bool widened = false;   // the cut window's pass failed the checks: the whole window was decoded
  bool cancelled = false;
  // Wall-clock seconds of the call's stages, over both windows when widened: the mel front end;
  // the encoder; the decoder's passes, the cross-attention's keys and values included.
  double melSeconds = 0;
  double encoderSeconds = 0;
  double decoderSeconds = 0;
};

class Model {
 public:
  // Null, with `error` saying why in one sentence, when a file is missing, unreadable or not a
  // Whisper model.
  static std::unique_ptr<Model> load(const std::filesystem::path& folder, const EngineOptions& options,
                                     std::string& error);
  virtual ~Model() = default;

  virtual bool multilingual() const = 0;
  // The codes of the languages the model speaks, as its generation_config names them, in that
  // order; {"en"} for an English-only model.
  virtual std::vector<std::string> languages() const = 0;
  // `samples`: 16 kHz mono; only the first 30 s are heard. Safe from one thread at a time.
  virtual Transcript transcribe(std::span<const float> samples, const TranscribeOptions& options) = 0;
  // The encoder's output for the last transcribe(), [frames x width], for checking against a
  // reference.
  virtual std::span<const float> lastEncoderOutput() const = 0;
  // Bytes of weights mapped (the safetensors file).
  virtual std::size_t weightBytes() const = 0;
};

}  // namespace mv::whisper
