// The Whisper parts as a program, for the reference check (tests/whisper/reference/check.sh):
//
//   whisper_parts_tool features MELS IN.f32 OUT.f32 [FRAMES]
//       the log-mel features of IN (raw float32 samples, 16 kHz mono) as raw float32,
//       [MELS x FRAMES] row-major (FRAMES: the whole 30 s window, 3000, unless given)
//   whisper_parts_tool text MODEL_FOLDER IN.json OUT.json
//       IN: {"sequences": [[id, ...], ...], "languages": ["de", ...], "texts": ["...", ...]};
//       OUT: {"decoded": [text per sequence], "prompts": [[id, ...] per language],
//             "ratios": [compressionRatio per text], "multilingual": bool}
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/speech/whisper/decoding_rules.h"
#include "platform/speech/whisper/log_mel.h"
#include "platform/speech/whisper/tokenizer.h"

namespace {

int usage() {
  std::cerr << "usage: whisper_parts_tool features MELS IN.f32 OUT.f32 [FRAMES]\n"
               "       whisper_parts_tool text MODEL_FOLDER IN.json OUT.json\n";
  return 2;
}

int features(int argc, char** argv) {
  if (argc < 5) return usage();
  const int mels = std::stoi(argv[2]);
  std::ifstream in(argv[3], std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << argv[3] << "\n";
    return 1;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::copy_n(bytes.data(), samples.size() * sizeof(float), reinterpret_cast<char*>(samples.data()));
  const int frames = argc > 5 ? std::stoi(argv[5]) : mv::whisper::kWindowFrames;
  const std::vector<float> out = mv::whisper::LogMel(mels).compute(samples, frames);
  std::ofstream o(argv[4], std::ios::binary);
  o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
  return o ? 0 : 1;
}

int text(int argc, char** argv) {
  if (argc < 5) return usage();
  std::string error;
  const auto tokenizer = mv::whisper::Tokenizer::load(argv[2], error);
  if (!tokenizer) {
    std::cerr << "tokenizer: " << error << "\n";
    return 1;
  }
  const auto rules = mv::whisper::DecodingRules::load(argv[2], *tokenizer, error);
  if (!rules) {
    std::cerr << "decoding rules: " << error << "\n";
    return 1;
  }
  std::ifstream in(argv[3]);
  const nlohmann::json request = nlohmann::json::parse(in);
  nlohmann::json answer;
  answer["decoded"] = nlohmann::json::array();
  for (const auto& sequence : request.value("sequences", nlohmann::json::array())) {
    const std::vector<int> ids = sequence.get<std::vector<int>>();
    answer["decoded"].push_back(tokenizer->decode(ids));
  }
  answer["prompts"] = nlohmann::json::array();
  for (const auto& language : request.value("languages", nlohmann::json::array())) {
    answer["prompts"].push_back(rules->prompt(language.get<std::string>()));
  }
  answer["ratios"] = nlohmann::json::array();
  for (const auto& t : request.value("texts", nlohmann::json::array())) {
    answer["ratios"].push_back(mv::whisper::compressionRatio(t.get<std::string>()));
  }
  answer["multilingual"] = rules->multilingual();
  std::ofstream o(argv[4]);
  // Invalid UTF-8 cannot come out of decode(); replace rather than throw should it ever.
  o << answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return o ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "features") return features(argc, argv);
  if (command == "text") return text(argc, argv);
  return usage();
}
