#pragma once

// Test support for the Linux desktop services: a private X server, other X clients run as
// child processes, and waiting on the Qt event loop.
#include <functional>
#include <string>
#include <vector>

namespace mv::uitest {

// An Xvfb of its own on a free display number (-displayfd), TCP off. Ready when constructed;
// killed when destroyed. `extraArguments` go on the command line (e.g. "-extension", "XTEST").
class Xvfb {
 public:
  explicit Xvfb(std::vector<std::string> extraArguments = {}, std::string screen = "1280x800x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool running() const { return pid_ > 0 && !display_.empty(); }
  // ":N"
  const std::string& display() const { return display_; }

 private:
  int pid_ = -1;
  std::string display_;
};

struct ClientResult {
  int exitCode = -1;  // -1: did not finish in time, or could not start
  std::string out;
  std::string err;
};

// Runs another X client (xclip, xdotool, xprop…) with `input` on its standard input, on the
// application's DISPLAY, while the Qt event loop keeps turning, so that the program can answer
// the client's requests meanwhile. Gives up after `timeoutMs`.
ClientResult runClient(const std::vector<std::string>& command, const std::string& input = {}, int timeoutMs = 20000);

// A client left running in the background (an xclip holding the selection, a tray host);
// killed when destroyed.
class BackgroundClient {
 public:
  explicit BackgroundClient(const std::vector<std::string>& command, const std::string& input = {});
  ~BackgroundClient();
  BackgroundClient(const BackgroundClient&) = delete;
  BackgroundClient& operator=(const BackgroundClient&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  int pid_ = -1;
};

// Turns the Qt event loop until `done` holds or `timeoutMs` passes; returns `done()`.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000);
// Turns the event loop for about `ms` milliseconds.
void spin(int ms);

}  // namespace mv::uitest
