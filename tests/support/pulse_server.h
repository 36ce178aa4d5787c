#pragma once

// A private PulseAudio daemon for one test: its own runtime, state and socket in a temporary
// folder, no configuration file read, no session bus, never exiting on idle. Runs as root too
// (--system=false keeps it a per-user daemon; it only warns). Optionally a pipe source as the
// default source, a microphone fed from a fifo, and a null sink, whose monitor is a source.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace mv::testing_support {

class PulseServer {
 public:
  struct Setup {
    bool pipeSource = true;          // module-pipe-source "mic", fed through fifo()
    std::string pipeFormat = "s16le";
    int pipeRate = 16000;
    int pipeChannels = 1;
    bool nullSink = false;           // module-null-sink: its monitor is a source
  };

  explicit PulseServer(const Setup& setup) : setup_(setup) {
    char pattern[] = "/tmp/murmurvane-pulse-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    dir_ = pattern;
    std::filesystem::create_directories(dir_ + "/run");
    ::chmod((dir_ + "/run").c_str(), 0700);

    std::vector<std::string> args{"pulseaudio", "--daemonize=no", "--system=false", "-n", "--exit-idle-time=-1",
                                  "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr",
                                  "--log-level=error"};
    if (setup.nullSink) args.push_back("--load=module-null-sink sink_name=speakers");
    if (setup.pipeSource) {
      args.push_back("--load=module-pipe-source source_name=mic file=" + fifo() + " format=" + setup.pipeFormat +
                     " rate=" + std::to_string(setup.pipeRate) + " channels=" + std::to_string(setup.pipeChannels));
    }
    // Last: once the socket accepts, every module before it has loaded.
    args.push_back("--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket());

    args_ = std::move(args);
    start();
  }

  ~PulseServer() {
    kill();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool ready() const { return ready_; }
  std::string address() const { return "unix:" + socket(); }
  std::string fifo() const { return dir_ + "/mic.fifo"; }
  std::string log() const {
    std::string text;
    if (FILE* f = std::fopen((dir_ + "/daemon.log").c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
    return text;
  }

  // A new daemon at the same address and with the same devices, as after a restart of the
  // sound system; ends the running one first.
  bool restart() {
    kill();
    // What the killed daemon left behind: a new one would refuse the fifo and the socket.
    std::error_code ec;
    std::filesystem::remove(fifo(), ec);
    std::filesystem::remove(socket(), ec);
    start();
    return ready_;
  }

  // Ends the daemon now, as a crash or a logout would.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  void start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("HOME", dir_.c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
      ::setenv("PULSE_RUNTIME_PATH", (dir_ + "/run").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      ::unsetenv("DISPLAY");
      int log = ::open((dir_ + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log >= 0) {
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
      }
      std::vector<char*> argv;
      for (std::string& a : args_) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      _exit(127);
    }
    ready_ = pid_ > 0 && waitUntilServing();
  }

  std::string socket() const { return dir_ + "/native"; }

  bool accepts() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket().c_str(), sizeof addr.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  bool waitUntilServing() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (accepts()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  Setup setup_;
  std::vector<std::string> args_;
  std::string dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Writes `bytes` into a pipe source's fifo at `bytesPerSecond`, in 20 ms pieces, as a
// microphone would deliver them, until done or `stop` is set. False when the fifo cannot be
// written (the daemon is gone).
inline bool writePaced(const std::string& fifo, const std::vector<char>& bytes, size_t bytesPerSecond,
                       const std::atomic<bool>& stop) {
  int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const size_t piece = std::max<size_t>(1, bytesPerSecond / 50);
  auto next = std::chrono::steady_clock::now();
  bool ok = true;
  for (size_t at = 0; at < bytes.size() && !stop; at += piece) {
    size_t n = std::min(piece, bytes.size() - at);
    if (::write(fd, bytes.data() + at, n) < 0) {
      ok = false;
      break;
    }
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }
  ::close(fd);
  return ok;
}

}  // namespace mv::testing_support
