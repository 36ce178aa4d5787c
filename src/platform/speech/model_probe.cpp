#include "platform/speech/model_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/speech/pocketsphinx_decoder.h"
#include "platform/linux/stderr_lines.h"

namespace mv::linux_platform {

namespace speech_internal {

namespace fs = std::filesystem;

namespace {

// A probe that has not finished loading a model by then is taken as hung.
constexpr int kProbeTimeoutMs = 60'000;

// Runs one short utterance of low noise through the decoder: the parts of a model that a load
// does not touch are read then.
bool exercise(ps_decoder_t* decoder) {
  // Half a second at 16 kHz. The generator starts from a fixed seed, so every run decodes the same
  // samples, which lie between -100 and 99.
  std::vector<int16_t> noise(8000);
  uint32_t x = 1;
  for (int16_t& s : noise) {
    x = x * 1664525u + 1013904223u;
    s = static_cast<int16_t>(static_cast<int32_t>(x >> 16) % 200 - 100);
  }
  if (ps_start_utt(decoder) < 0) return false;
  bool ok = ps_process_raw(decoder, noise.data(), noise.size(), FALSE, FALSE) >= 0;
  // ps_end_utt() stands first so that the utterance is closed even when processing failed.
  ok = ps_end_utt(decoder) >= 0 && ok;
  return ok;
}

}  // namespace

std::optional<std::string> probeModel(const fs::path& program, const ModelFolder& model, ProbeControl& control) {
  std::error_code ec;
  if (program.empty() || !fs::exists(program, ec)) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  std::string programPath = program.string(), acoustic = model.acoustic.string(),
              languageModel = model.languageModel.string(), dictionary = model.dictionary.string();
  char* argv[] = {programPath.data(), acoustic.data(), languageModel.data(), dictionary.data(), nullptr};
  // A process group of its own: the SIGINT of a terminal's Ctrl-C, or a signal to the agent's
  // group, is the agent's to handle (it ends the probe itself); the probe dying of it would
  // read as a damaged model.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, programPath.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  if (!control.started(pid)) ::kill(pid, SIGKILL);
  std::string messages;
  pollfd reader{fds[0], POLLIN, 0};
  bool timedOut = false;
  for (;;) {
    int ready = ::poll(&reader, 1, kProbeTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) timedOut = true;
    if (ready <= 0) break;
    char chunk[512];
    ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (messages.size() < 2000) messages.append(chunk, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  control.ending();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  relay(kLibrary, messages);
  if (!timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  std::string lines = std::exchange(messages, "");
  for (size_t start = 0; start < lines.size();) {
    size_t end = std::min(lines.find('\n', start), lines.size());
    if (end > start) addMessage(messages, std::string_view(lines).substr(start, end - start));
    start = end + 1;
  }
  if (timedOut) return "loading it did not finish";
  // Ended from outside (a shutdown, the user's kill, the kernel's out-of-memory killer): that
  // says nothing about the model.
  if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGKILL || WTERMSIG(status) == SIGTERM ||
                              WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGHUP)) {
    return std::nullopt;
  }
  if (WIFSIGNALED(status)) {
    return "the decoder crashed loading it (" + std::string(strsignal(WTERMSIG(status))) + ")" +
           (messages.empty() ? "" : ": " + messages);
  }
  return messages.empty() ? "the decoder could not load it" : messages;
}

fs::path defaultProbeProgram() {
  constexpr const char* kName = "murmurvane-model-probe";
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // probeModel() takes an empty path as no probe to run and returns no reason.
  if (ec) return {};
#ifdef MURMURVANE_PROBE_FROM_BINDIR
  const fs::path installed = self.parent_path() / MURMURVANE_PROBE_FROM_BINDIR / kName;
  if (fs::is_regular_file(installed, ec)) return installed.lexically_normal();
#endif
  return self.parent_path() / kName;
}

}  // namespace speech_internal

int runModelProbe(int argc, char** argv) {
  using namespace speech_internal;
  if (argc != 4) {
    std::fprintf(stderr, "usage: murmurvane-model-probe ACOUSTIC-MODEL-FOLDER LANGUAGE-MODEL DICTIONARY\n");
    return 2;
  }
  // A probe outlives no agent: one that ends at once (its last resort on a signal) takes it
  // along.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The decoder's messages are what the program reports when the model is unusable.
  sendLibraryErrorsTo(STDOUT_FILENO);
  ModelFolder model{"", std::filesystem::path(argv[1]).parent_path(), argv[1], argv[2], argv[3]};
  DecoderPtr decoder = makeDecoder(model);
  return decoder && exercise(decoder.get()) ? 0 : 1;
}

}  // namespace mv::linux_platform
