#pragma once

// The check of a model before the agent loads it: the probe program (murmurvane-model-probe,
// model_probe_main.cpp) loads it and runs a moment of noise through it in a process of its own,
// so that a model that takes the decoder library down takes only the probe.

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/speech/model_scan.h"

namespace mv::linux_platform {

// The probe program's whole work: `argv` = program, acoustic model folder, language model,
// dictionary. Loads the model and runs a moment of noise through it; prints the decoder's
// messages on standard output; returns 0 when the model is usable.
int runModelProbe(int argc, char** argv);

}  // namespace mv::linux_platform

namespace mv::linux_platform::speech_internal {

// A probe's process as other threads may end it: a program that quits cannot wait for a model
// to load. The process is forgotten before it is reaped, so a kill never reaches another
// process that has been given its id since.
class ProbeControl {
 public:
  // False when the probe is to end at once: a cancel came first.
  bool started(pid_t pid) {
    std::lock_guard lock(m_);
    if (!cancelled_) pid_ = pid;
    return !cancelled_;
  }
  void ending() {
    std::lock_guard lock(m_);
    pid_ = 0;
  }
  // Kills the probe under way, and every later one as it starts.
  void cancel() {
    std::lock_guard lock(m_);
    cancelled_ = true;
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }

 private:
  std::mutex m_;
  pid_t pid_ = 0;
  bool cancelled_ = false;
};

// Loads and exercises the model in a separate probe program. The decoder library exits the
// process on some damaged files and crashes on others; the probe takes that instead of the
// program. A program is started rather than this process forked: a fork of a threaded process
// may only call async-signal-safe functions, and loading a model allocates. Returns why the
// model is unusable, or nothing when it loaded (or when no probe could be run, or it was
// ended from outside: killed, or ended by SIGTERM, SIGINT or SIGHUP). What the probe
// printed is the library's: relayed, line by line. A probe that `control` cancels is killed and
// reaped at once; what it returns then does not matter.
std::optional<std::string> probeModel(const std::filesystem::path& program, const ModelFolder& model,
                                      ProbeControl& control);

// The probe program of this agent: an installed agent finds it in the private programs' folder,
// by the path from the binaries' folder to it that the build was configured with; a build tree
// has it beside the agent.
std::filesystem::path defaultProbeProgram();

}  // namespace mv::linux_platform::speech_internal
