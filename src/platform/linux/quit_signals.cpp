#include "platform/linux/quit_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/linux/stderr_lines.h"

namespace mv::linux_platform {

namespace {

int gPipe[2] = {-1, -1};

void onSignal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t written = ::write(gPipe[1], &byte, 1);
  errno = saved;
}

struct Quit {
  std::mutex m;
  std::function<void(int)> handler;
  int pending = 0;  // a signal no handler has been given yet
};

Quit& state() {
  static Quit* quit = new Quit;  // lives as long as the thread, to the process's end
  return *quit;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "SIGHUP";
  }
}

// Waits for the first signal, hands it on, then counts down the grace. Other signals in the
// meantime change nothing.
[[noreturn]] void watch(std::chrono::milliseconds grace) {
  unsigned char sig = 0;
  while (::read(gPipe[0], &sig, 1) != 1) {
  }
  {
    Quit& quit = state();
    std::lock_guard lock(quit.m);
    if (quit.handler) {
      quit.handler(sig);
    } else {
      quit.pending = sig;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{gPipe[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      unsigned char more[16];
      [[maybe_unused]] const ssize_t drained = ::read(gPipe[0], more, sizeof more);
    }
  }
  // Written only if standard error can take it now: a reader that stopped reading must not
  // hold the exit up.
  const std::string line = std::string("murmurvane: ") + signalName(sig) + ": the agent did not finish quitting within " +
                           std::to_string(grace.count()) + " ms; ending it at once\n";
  pollfd err{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&err, 1, 0) == 1 && (err.revents & POLLOUT)) {
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  }
  ::_exit(0);
}

}  // namespace

void installQuitSignals(std::chrono::milliseconds grace) {
  static std::once_flag once;
  std::call_once(once, [grace] {
    if (::pipe2(gPipe, O_CLOEXEC) != 0) {
      say(std::string("the signal pipe could not be made (") + std::strerror(errno) +
          "); SIGINT, SIGTERM and SIGHUP end the agent without putting anything back");
      return;
    }
    ::fcntl(gPipe[1], F_SETFL, O_NONBLOCK);
    std::thread(watch, grace).detach();
    struct sigaction action {};
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
  });
}

void setQuitHandler(std::function<void(int)> quit) {
  Quit& s = state();
  std::lock_guard lock(s.m);
  s.handler = std::move(quit);
  if (s.handler && s.pending) s.handler(std::exchange(s.pending, 0));
}

}  // namespace mv::linux_platform
