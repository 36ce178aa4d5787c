#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace mv::linux_platform {

// The desktop platform on X11 with Qt's event loop. It owns the QGuiApplication, so the
// program makes exactly one and runs it with run().
class LinuxPlatform : public Platform {
 public:
  // Who else may run on the same X session: anyone (a tool beside the agent), or nobody else
  // that claims the session too (the agent, one per session).
  enum class Instance { kShared, kOnePerSession };

  // Probes before it claims anything: null, with a one-line reason in `error`, when there is no
  // X display or it lacks XInput 2.2 or XTest; nothing stays open then. kOnePerSession takes
  // the session's instance selection right after the X connection opens, before anything else
  // is built, and is null, with `error` saying so, when another agent holds it; the selection
  // is freed when the platform goes. `argv` must outlive the platform (Qt keeps it).
  static std::unique_ptr<LinuxPlatform> create(int& argc, char** argv, std::string& error,
                                               Instance instance = Instance::kShared);

  // Runs the event loop until quit() (also on SIGINT, SIGTERM and SIGHUP); returns its exit
  // status.
  virtual int run() = 0;
  virtual void quit(int status = 0) = 0;
};

}  // namespace mv::linux_platform
