#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Real programs for tests and benchmarks of the X11 agent: a private Xvfb server and child
// processes whose output is read line by line.
namespace mv::x11test {

using namespace std::chrono_literals;

// A child process with its standard output and error on pipes. Ended (SIGTERM, then SIGKILL
// after two seconds) and reaped when the object goes, if it still runs.
class Process {
 public:
  // `env` entries are added to (or replace those of) this process's environment; an entry with
  // an empty value removes the variable.
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of standard output, or null when none comes within `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Lines until one equal to `last` (which is included), or null on timeout.
  std::optional<std::vector<std::string>> readUntil(const std::string& last, std::chrono::milliseconds timeout);
  // The rest of standard output, up to its end (normally the exit), or null when it is still
  // open after `timeout`.
  std::optional<std::string> readAll(std::chrono::milliseconds timeout);
  // Everything the process wrote to standard error so far (waits `settle` for late output).
  std::string errorOutput(std::chrono::milliseconds settle = 0ms);
  // The exit status, or null if it has not exited within `timeout`. A signal death is 128+N.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int sig);

 private:
  bool fill(int fd, std::string& buffer, std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string outBuffer_;
  std::string errBuffer_;
  std::optional<int> status_;
};

// Xvfb on a display number it picks itself (-displayfd), without TCP; `extra` arguments go
// to Xvfb (such as "-extension", "XTEST").
class XServer {
 public:
  explicit XServer(const std::vector<std::string>& extra = {});
  std::string display() const { return display_; }
  bool ok() const { return !display_.empty(); }
  // The server's process, for a test that makes it go away under its clients.
  pid_t pid() const { return server_ ? server_->pid() : -1; }

 private:
  std::optional<Process> server_;
  std::string display_;
};

// A directory under $TMPDIR, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The text in x11_target's "text" lines, unescaped and joined.
std::string typedText(const std::vector<std::string>& targetLines);

// The processes whose parent is `pid` (running or not yet reaped), from every thread's list.
std::set<pid_t> childrenOf(pid_t pid);

// The moment process `pid` ended, to the microsecond (a pidfd is readable from its exit on), or
// nothing after `timeout`.
std::optional<std::chrono::steady_clock::time_point> awaitExit(pid_t pid, std::chrono::milliseconds timeout);

// A process's name (its comm: "murmurvane", the supervisor's "murmurvane-sup"); empty when gone.
std::string processName(pid_t pid);

// Runs a program to its end and returns its exit status (-1 if it could not start or took
// longer than `timeout`).
int run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        std::chrono::milliseconds timeout = 10s);

}  // namespace mv::x11test
