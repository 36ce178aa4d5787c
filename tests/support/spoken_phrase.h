#pragma once

// A phrase spoken by flite or espeak-ng (or noise made by sox), as a microphone on a pipe source delivers it: 16 kHz mono s16le,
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

// Runs `args` (a program found on PATH and its arguments) to its end; true when it exits 0.
inline bool runQuietly(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int status = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) ::waitpid(pid, &status, 0);
  return status == 0;
}

// A temporary WAV file's name, the file made and empty.
inline std::string temporaryWav() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/murmurvane-phrase-XXXXXX.wav";
  const int fd = ::mkstemps(pattern.data(), 4);
  if (fd < 0) return {};
  ::close(fd);
  return pattern;
}

// The recording in `path` as a pipe source takes it: 16 kHz mono s16le, with the silence
// around it; empty when it is not 16 kHz mono. The file is removed.
inline std::vector<char> pcmOfWav(const std::string& path, double silenceBefore, double silenceAfter) {
  std::optional<Wav> wav = readWav(path);
  std::filesystem::remove(path);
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

// Empty when flite cannot be run or does not give 16 kHz mono speech.
inline std::vector<char> spokenPhrasePcm(const std::string& flite, const std::string& voice, const std::string& text,
                                         double silenceBefore = 0.5, double silenceAfter = 0.5) {
  const std::string path = temporaryWav();
  if (path.empty()) return {};
  if (!runQuietly({flite, "-voice", voice, "-t", text, "-o", path})) {
    std::filesystem::remove(path);
    return {};
  }
  return pcmOfWav(path, silenceBefore, silenceAfter);
}

// The same spoken by espeak-ng in one of its voices ("de", "fr", "es", "en-us"), made 16 kHz
// mono with sox; empty when either cannot be run.
inline std::vector<char> espeakPhrasePcm(const std::string& voice, const std::string& text, double silenceBefore = 0.5,
                                         double silenceAfter = 0.5) {
  const std::string spoken = temporaryWav(), path = temporaryWav();
  const bool ok = !spoken.empty() && !path.empty() && runQuietly({"espeak-ng", "-v", voice, "-w", spoken, text}) &&
                  runQuietly({"sox", spoken, "-r", "16000", "-c", "1", "-b", "16", path});
  std::filesystem::remove(spoken);
  if (!ok) {
    std::filesystem::remove(path);
    return {};
  }
  return pcmOfWav(path, silenceBefore, silenceAfter);
}

// Sound that holds no speech, as sox makes it: "pinknoise" or "whitenoise" at `volume` (0-1)
// for `seconds`, or a cough-like burst ("cough": 0.3 s of brown noise shaped by a fast fade).
inline std::vector<char> noisePcm(const std::string& kind, double seconds, double volume) {
  const std::string path = temporaryWav();
  if (path.empty()) return {};
  std::vector<std::string> args{"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", path};
  if (kind == "cough") {
    args.insert(args.end(), {"synth", "0.3", "brownnoise", "fade", "q", "0.02", "0.3", "0.25", "vol", std::to_string(volume)});
  } else {
    args.insert(args.end(), {"synth", std::to_string(seconds), kind, "vol", std::to_string(volume)});
  }
  if (!runQuietly(args)) {
    std::filesystem::remove(path);
    return {};
  }
  return pcmOfWav(path, kind == "cough" ? seconds / 2 : 0, kind == "cough" ? seconds / 2 : 0);
}

}  // namespace mv::testing_support
