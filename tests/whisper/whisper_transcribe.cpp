// The Whisper engine as a program, for the reference check and the benchmarks:
//
//   whisper_transcribe MODEL_FOLDER WAV [--language de] [--full-window] [--threads N]
//                      [--margin FRAMES] [--repeat N] [--greedy] [--no-widen] [--tokens] [--dump-encoder OUT.f32]
//
// Prints the transcript, the timings of loading and of each stage (the fastest of --repeat
// runs) and a checksum of the encoder's output; --tokens adds the token ids, --dump-encoder
// writes the encoder's output as raw float32 [frames x width]; --greedy decodes at temperature 0
// alone, without the fallback; --no-widen keeps the cut window when its pass fails the checks.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/speech/whisper/whisper.h"
#include "support/wav_file.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: whisper_transcribe MODEL_FOLDER WAV [--language CODE] [--full-window] [--threads N]\n"
               "                          [--margin FRAMES] [--repeat N] [--greedy] [--no-widen] [--tokens] [--dump-encoder OUT.f32]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  mv::whisper::EngineOptions engine;
  mv::whisper::TranscribeOptions options;
  int repeat = 1;
  bool printTokens = false;
  std::string dump;
  for (int i = 3; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--language" && hasValue) {
      options.language = argv[++i];
    } else if (arg == "--full-window") {
      options.fullWindow = true;
    } else if (arg == "--threads" && hasValue) {
      engine.threads = std::atoi(argv[++i]);
    } else if (arg == "--margin" && hasValue) {
      options.contextMargin = std::atoi(argv[++i]);
    } else if (arg == "--repeat" && hasValue) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--no-widen") {
      options.widen = false;
    } else if (arg == "--greedy") {
      options.temperatures = {0.0f};
    } else if (arg == "--tokens") {
      printTokens = true;
    } else if (arg == "--dump-encoder" && hasValue) {
      dump = argv[++i];
    } else {
      return usage();
    }
  }

  const auto wav = mv::testing_support::readWav(argv[2]);
  if (!wav || wav->sampleRate != 16000 || wav->samples.empty()) {
    std::fprintf(stderr, "whisper_transcribe: %s is not a 16 kHz 16-bit PCM WAV file\n", argv[2]);
    return 1;
  }
  const auto loadStart = std::chrono::steady_clock::now();
  std::string error;
  auto model = mv::whisper::Model::load(argv[1], engine, error);
  if (!model) {
    std::fprintf(stderr, "whisper_transcribe: %s\n", error.c_str());
    return 1;
  }
  const double load = std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count();

  mv::whisper::Transcript best;
  for (int r = 0; r < repeat; ++r) {
    mv::whisper::Transcript t = model->transcribe(wav->samples[0], options);
    if (r == 0 || t.encoderSeconds + t.decoderSeconds + t.melSeconds <
                      best.encoderSeconds + best.decoderSeconds + best.melSeconds) {
      best = std::move(t);
    }
  }
  const auto out = model->lastEncoderOutput();
  double sum = 0, absSum = 0;
  for (float v : out) {
    sum += v;
    absSum += std::fabs(v);
  }
  std::printf("text: %s\n", best.text.c_str());
  if (printTokens) {
    std::printf("tokens:");
    for (int t : best.tokens) std::printf(" %d", t);
    std::printf("\n");
  }
  std::printf("audio %.2f s, load %.1f ms, mel %.1f ms, encoder %.1f ms, decoder %.1f ms (%zu tokens, %d passes)\n",
              wav->seconds(), load * 1e3, best.melSeconds * 1e3, best.encoderSeconds * 1e3,
              best.decoderSeconds * 1e3, best.tokens.size(), best.passes);
  std::printf("no-speech %.4f, average log-probability %.4f, compression ratio %.3f, temperature %.1f%s\n",
              best.noSpeechProbability, best.averageLogProbability, best.compressionRatio, best.temperature,
              best.widened ? ", widened to the full window" : "");
  std::printf("encoder output: %zu values, sum %.6g, absolute sum %.6g\n", out.size(), sum, absSum);
  if (!dump.empty()) {
    std::ofstream file(dump, std::ios::binary);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size_bytes()));
    if (!file) {
      std::fprintf(stderr, "whisper_transcribe: cannot write %s\n", dump.c_str());
      return 1;
    }
  }
  return 0;
}
