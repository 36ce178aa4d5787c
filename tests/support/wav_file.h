#pragma once

// Reads 16-bit PCM WAV files (what flite and sox write) for the speech tests and benchmarks.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace mv::testing_support {

struct Wav {
  double sampleRate = 0;
  uint32_t channels = 0;
  std::vector<std::vector<float>> samples;  // per channel, in [-1, 1)
  size_t frames() const { return samples.empty() ? 0 : samples[0].size(); }
  double seconds() const { return sampleRate > 0 ? static_cast<double>(frames()) / sampleRate : 0; }
};

inline std::optional<Wav> readWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto u16 = [&](size_t at) {
    uint16_t v;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  };
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  Wav wav;
  uint16_t bits = 0;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    uint32_t size = u32(at + 4);
    size_t body = at + 8;
    if (body + size > bytes.size()) size = static_cast<uint32_t>(bytes.size() - body);
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
      if (u16(body) != 1) return std::nullopt;  // PCM only
      wav.channels = u16(body + 2);
      wav.sampleRate = u32(body + 4);
      bits = u16(body + 14);
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      if (bits != 16 || wav.channels == 0) return std::nullopt;
      size_t frames = size / (2u * wav.channels);
      wav.samples.assign(wav.channels, std::vector<float>(frames));
      for (size_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < wav.channels; ++c) {
          auto s = static_cast<int16_t>(u16(body + 2 * (f * wav.channels + c)));
          wav.samples[c][f] = static_cast<float>(s) / 32768.0f;
        }
      }
      return wav;
    }
    at = body + size + (size & 1);
  }
  return std::nullopt;
}

// Word error rate of `hypothesis` against `reference`: word-level edit distance over the
// reference's word count. Words compare case-insensitively; punctuation is not expected.
inline size_t wordErrors(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
  std::vector<size_t> row(hyp.size() + 1), next(hyp.size() + 1);
  for (size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= ref.size(); ++i) {
    next[0] = i;
    for (size_t j = 1; j <= hyp.size(); ++j) {
      size_t substitute = row[j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1);
      next[j] = std::min({substitute, row[j] + 1, next[j - 1] + 1});
    }
    std::swap(row, next);
  }
  return row[hyp.size()];
}

inline std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text + " ") {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
  }
  return out;
}

// `phrase` spoken by flite's `voice` as a microphone delivers it: 16-bit little-endian mono at
// 16 kHz, with half a second of silence on either side as a hold has. Empty when flite fails.
// The WAV file goes into `dir`.
inline std::vector<char> spokenPcm(const std::string& voice, const std::string& phrase, const std::string& dir) {
  const std::string wav = dir + "/phrase-" + voice + ".wav";
  const std::string command = "flite -voice " + voice + " -t '" + phrase + "' -o '" + wav + "'";
  if (std::system(command.c_str()) != 0) return {};
  auto read = readWav(wav);
  if (!read || read->sampleRate != 16000 || read->samples.empty()) return {};
  std::vector<float> samples(8000, 0.0f);
  samples.insert(samples.end(), read->samples[0].begin(), read->samples[0].end());
  samples.insert(samples.end(), 8000, 0.0f);
  std::vector<char> bytes;
  bytes.reserve(samples.size() * 2);
  for (float s : samples) {
    auto v = static_cast<int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767));
    bytes.push_back(static_cast<char>(v & 0xff));
    bytes.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  return bytes;
}

}  // namespace mv::testing_support
