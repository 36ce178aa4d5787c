#pragma once

// A phrase spoken by flite, as a microphone on a pipe source delivers it: 16 kHz mono s16le,
// with silence before and after, as a hold has.

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "wav_file.h"

namespace mv::testing_support {

// Empty when flite cannot be run or does not give 16 kHz mono speech.
inline std::vector<char> spokenPhrasePcm(const std::string& flite, const std::string& voice, const std::string& text,
                                         double silenceBefore = 0.5, double silenceAfter = 0.5) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/murmurvane-phrase-XXXXXX.wav";
  const int fd = ::mkstemps(pattern.data(), 4);
  if (fd < 0) return {};
  ::close(fd);
  std::vector<std::string> args{flite, "-voice", voice, "-t", text, "-o", pattern};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int status = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) ::waitpid(pid, &status, 0);
  std::optional<Wav> wav;
  if (status == 0) wav = readWav(pattern);
  std::filesystem::remove(pattern);
  if (!wav || wav->sampleRate != 16000 || wav->channels != 1) return {};

  std::vector<float> samples(static_cast<size_t>(silenceBefore * 16000), 0.0f);
  samples.insert(samples.end(), wav->samples[0].begin(), wav->samples[0].end());
  samples.insert(samples.end(), static_cast<size_t>(silenceAfter * 16000), 0.0f);
  std::vector<char> bytes;
  bytes.reserve(samples.size() * 2);
  for (float s : samples) {
    auto v = static_cast<int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767));
    bytes.insert(bytes.end(), reinterpret_cast<char*>(&v), reinterpret_cast<char*>(&v) + 2);
  }
  return bytes;
}

}  // namespace mv::testing_support
