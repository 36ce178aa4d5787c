/*
 * Starts programs as child processes and captures what they print, with a display server, a
 * scratch folder, decoding of recorded text and /proc lookups beside it. Process is the base that
 * XServer and run build on: its constructor spawns the child with stdout and stderr on pipes, and
 * the readers move bytes from these into one buffer per stream, so what one call leaves over the
 * next one finds. The child is reaped once, and the stored status then answers later waits and
 * holds back further signals.
 */
#include "x11_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace mv::x11test {

namespace {

using Clock = std::chrono::steady_clock;

// An override with an empty value removes the variable: {"LANG", ""} drops the inherited LANG and
// adds nothing in its place.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!overrides.count(name)) out.push_back(entry);
  }
  for (const auto& [name, value] : overrides) {
    if (!value.empty()) out.push_back(name + "=" + value);
  }
  return out;
}

// The pointers lead into the strings' own storage, so the vector passed in must stay alive and
// unchanged until the spawn is done.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// An exit code is kept as it is; death by SIGKILL (9) becomes 137.
int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of other children, which would otherwise hold a
  // write end open and delay end of output. The copies made by dup2 on 1 and 2 do not carry the
  // flag.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> args = argv;
  std::vector<std::string> environment = mergedEnvironment(env);
  auto argp = pointers(args);
  auto envp = pointers(environment);
  const int rc = posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // With a write end still open here, reading would never reach end of output after the child
  // exits.
  close(outPipe[1]);
  close(errPipe[1]);
  out_ = outPipe[0];
  err_ = errPipe[0];
  if (rc != 0) {
    // A failed start looks like a finished process: wait returns -1 at once, and no signal is
    // sent, since kill with pid -1 would reach every process the user may signal.
    pid_ = -1;
    status_ = -1;
    errBuffer_ = "cannot start " + argv[0] + ": " + std::strerror(rc) + "\n";
  }
}

Process::~Process() {
  // A polite end first, so that Xvfb removes its socket and the agent undoes its grabs.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGTERM);
    if (!wait(2s)) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  close(out_);
  close(err_);
}

// Does one read at most. False covers timeout, end of output and error alike.
bool Process::fill(int fd, std::string& buffer, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char chunk[4096];
  const ssize_t n = read(fd, chunk, sizeof chunk);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> Process::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer comes before the clock, so a complete line already read is returned even with a
    // zero timeout.
    if (auto nl = outBuffer_.find('\n'); nl != std::string::npos) {
      std::string line = outBuffer_.substr(0, nl);
      outBuffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms || !fill(out_, outBuffer_, left)) return std::nullopt;  // timeout or end of output
  }
}

// One deadline spans all the lines. On a timeout the lines taken so far are gone from the buffer
// and are not returned.
std::optional<std::vector<std::string>> Process::readUntil(const std::string& last, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<std::string> lines;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto line = readLine(std::max(left, 0ms));
    if (!line) return std::nullopt;
    lines.push_back(*line);
    if (*line == last) return lines;
  }
}

std::optional<std::string> Process::readAll(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{out_, POLLIN, 0};
    if (left <= 0ms || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    if (n < 0) return std::nullopt;
    // Only end of output counts as success; on a timeout the bytes stay in the buffer for a later
    // call.
    if (n == 0) return std::exchange(outBuffer_, {});
    outBuffer_.append(chunk, static_cast<size_t>(n));
  }
}

// Returns everything since the start, as the buffer is never emptied; a caller after new text must
// cut off the earlier length. The clamp to zero matters because a negative timeout makes poll wait
// forever.
std::string Process::errorOutput(std::chrono::milliseconds settle) {
  const auto deadline = Clock::now() + settle;
  while (fill(err_, errBuffer_, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::max(deadline - Clock::now(), Clock::duration::zero())))) {
  }
  return errBuffer_;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    // Looks at least once, so a timeout of 0 ms asks whether the child is still running.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = decode(status);
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    usleep(5000);
  }
}

void Process::signal(int sig) {
  // Once the child is reaped, its pid may belong to another process.
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

XServer::XServer(const std::vector<std::string>& extra) {
  int fds[2];
  if (pipe(fds) != 0) return;
  // Xvfb writes the display number it chose to the descriptor given by -displayfd.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  std::vector<std::string> argv{"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp",
                                "-screen", "0", "1024x768x24", "-noreset"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  server_.emplace(argv);
  // Leaves Xvfb the only writer, so if it exits without a number the read below returns 0 and the
  // loop ends before its 15 s.
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const auto deadline = Clock::now() + 15s;
  while (Clock::now() < deadline && number.find('\n') == std::string::npos) {
    if (poll(&p, 1, 200) <= 0) continue;
    char chunk[32];
    const ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    number.append(chunk, static_cast<size_t>(n));
  }
  close(fds[0]);
  // The newline proves the number complete: "12\n" becomes ":12", while a lone "1" is not taken.
  if (number.find('\n') != std::string::npos) display_ = ":" + number.substr(0, number.find('\n'));
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/murmurvane-test-XXXXXX";
  // mkdtemp replaces the X's in place, so the pattern is the real path afterwards.
  if (mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string typedText(const std::vector<std::string>& targetLines) {
  std::string out;
  for (const auto& line : targetLines) {
    if (line.rfind("text ", 0) != 0) continue;
    for (size_t i = 5; i < line.size(); ++i) {
      // Backslash and n become a newline, and any other escaped character stands for itself, so
      // two backslashes and an n give one backslash and an n.
      if (line[i] == '\\' && i + 1 < line.size()) {
        ++i;
        out += line[i] == 'n' ? '\n' : line[i];
      } else {
        out += line[i];
      }
    }
  }
  return out;
}

// The kernel lists a child under the thread that created it, so every task of the process is read.
// Grandchildren are not included.
std::set<pid_t> childrenOf(pid_t pid) {
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream list(task.path() / "children");
    for (pid_t child; list >> child;) out.insert(child);
  }
  return out;
}

// A pidfd turns readable when its process ends, which also works for processes that are not our
// children, where waitpid cannot.
std::optional<std::chrono::steady_clock::time_point> awaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return std::nullopt;
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  const auto at = std::chrono::steady_clock::now();
  ::close(fd);
  if (ready <= 0) return std::nullopt;
  return at;
}

std::string processName(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// -1 means a timeout or a failed start. After a timeout the destructor ends the process.
int run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        std::chrono::milliseconds timeout) {
  Process process(argv, env);
  auto status = process.wait(timeout);
  return status ? *status : -1;
}

}  // namespace mv::x11test
