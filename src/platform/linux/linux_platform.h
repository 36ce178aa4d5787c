#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace mv::linux_platform {

// The desktop platform on X11 with Qt's event loop. It owns the QGuiApplication, so the
// program makes exactly one and runs it with run().
class LinuxPlatform : public Platform {
 public:
  // Probes before it claims anything: null, with a one-line reason in `error`, when there is no
  // X display or it lacks XInput 2.2 or XTest; nothing stays open then. `argv` must outlive the
  // platform (Qt keeps it).
  static std::unique_ptr<LinuxPlatform> create(int& argc, char** argv, std::string& error);

  // One agent per X session: takes the session's instance selection. False, with `error` set,
  // when another agent holds it; the selection is freed when the platform goes.
  virtual bool claimSingleInstance(std::string& error) = 0;
  // Runs the event loop until quit() (also on SIGINT, SIGTERM and SIGHUP); returns its exit
  // status.
  virtual int run() = 0;
  virtual void quit(int status = 0) = 0;
};

}  // namespace mv::linux_platform
