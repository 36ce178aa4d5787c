#include "platform/x11/x11_supervisor.h"

#include "platform/linux/stderr_lines.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace mv::linux_platform {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStale = 500ms;         // no heartbeat for this long: the agent is stalled
constexpr auto kProbeAnswer = 300ms;   // an X server that does not answer the probe is held
constexpr auto kLook = 100ms;
constexpr auto kPressCounts = 200ms;  // a middle press this long before the last beat may be undecided

constexpr uint8_t kConnectionMessage = 0x80;  // the byte that carries the X connection

std::atomic<int> gBeatFd{-1};
int gSignalPipe[2] = {-1, -1};

void onSignal(int sig) {
  const auto byte = static_cast<char>(sig);
  [[maybe_unused]] const ssize_t written = write(gSignalPipe[1], &byte, 1);
}

int onIOError(Display*) { _exit(0); }  // the server is gone, and the agent goes with it
int onError(Display*, XErrorEvent*) { return 0; }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The agent's program, for starting it again under its own name; /proc/self/exe when it has
// been replaced meanwhile (an upgrade), which still runs the one that was started.
std::string programPath() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "/proc/self/exe";
  std::string program(path, static_cast<size_t>(length));
  const std::string deleted = " (deleted)";
  if (program.size() > deleted.size() && program.compare(program.size() - deleted.size(), deleted.size(), deleted) == 0) {
    return "/proc/self/exe";
  }
  return program;
}

bool traced(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0;
  }
  return false;
}

// The pointer as another client finds it: true when the grab is refused (frozen, or grabbed
// by someone), or when the server does not answer in time because someone holds it.
bool pointerHeld(Display* display) {
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  int result = GrabSuccess;
  std::thread probe([&] {
    const int r = XGrabPointer(display, DefaultRootWindow(display), False, 0, GrabModeAsync, GrabModeAsync, None, None,
                               CurrentTime);
    // Ours for a moment only: a grab that took nothing from anyone.
    if (r == GrabSuccess) XUngrabPointer(display, CurrentTime);
    XFlush(display);
    std::lock_guard lock(mutex);
    result = r;
    done = true;
    answered.notify_one();
  });
  std::unique_lock lock(mutex);
  const bool inTime = answered.wait_for(lock, kProbeAnswer, [&] { return done; });
  lock.unlock();
  if (!inTime) {
    // The server is held: the probe returns once the stalled agent is gone.
    probe.detach();
    return true;
  }
  probe.join();
  return result != GrabSuccess;
}

class Supervisor {
 public:
  Supervisor(pid_t agent, int beats, char** argv) : agent_(agent), beats_(beats), argv_(argv) {}

  int run() {
    prctl(PR_SET_NAME, "murmurvane-sup");
    if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
    struct sigaction action {};
    action.sa_handler = onSignal;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    openDisplay();
    auto lastBeat = Clock::now();
    std::optional<Clock::time_point> middleAt;
    uint8_t flags = 0;
    bool probedThisStall = false;
    while (true) {
      pollfd fds[3] = {{beats_.get(), POLLIN, 0}, {gSignalPipe[0], POLLIN, 0}, {display_ ? ConnectionNumber(display_) : -1, POLLIN, 0}};
      if (!display_ || XEventsQueued(display_, QueuedAlready) == 0) {
        poll(fds, 3, static_cast<int>(std::chrono::milliseconds(kLook).count()));
      }
      if (fds[1].revents & POLLIN) return endBoth();
      if (display_ && readMiddlePresses()) {
        middleAt = Clock::now();
        probedThisStall = false;
      }
      // The beats after the events, without waiting: a long run of events read above is never
      // taken for a missing beat.
      const auto now = Clock::now();
      while (true) {
        uint8_t buffer[64];
        const ssize_t got = receive(buffer, sizeof buffer);
        if (got == 0) return 0;  // the agent has ended
        if (got < 0) break;
        for (ssize_t i = 0; i < got; ++i) {
          if (buffer[i] == kConnectionMessage) continue;
          flags = buffer[i];
          lastBeat = now;
          probedThisStall = false;
        }
      }
      const bool stalled = now - lastBeat >= kStale;
      const bool pressUndecided = middleAt && *middleAt >= lastBeat - kPressCounts;
      if (!stalled || !display_ || !(flags & kBeatX11Tap) || probedThisStall) continue;
      if (!(flags & kBeatHolding) && !pressUndecided) continue;
      probedThisStall = true;
      if (traced(agent_) || !pointerHeld(display_)) continue;
      return restart();
    }
  }

 private:
  void openDisplay() {
    XSetIOErrorHandler(onIOError);
    XSetErrorHandler(onError);
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    int event = 0, error = 0;
    if (!XQueryExtension(display_, "XInputExtension", &xinputOpcode_, &event, &error)) return;
    int major = 2, minor = 2;
    XIQueryVersion(display_, &major, &minor);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawButtonPress);
    XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    XFlush(display_);
  }

  // True when a middle press came from one of the devices.
  bool readMiddlePresses() {
    bool middle = false;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != GenericEvent || event.xcookie.extension != xinputOpcode_) continue;
      if (!XGetEventData(display_, &event.xcookie)) continue;
      const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
      if (raw->evtype == XI_RawButtonPress && raw->deviceid == raw->sourceid && raw->detail == 2) middle = true;
      XFreeEventData(display_, &event.xcookie);
    }
    return middle;
  }

  // The heartbeat's bytes; the agent's X connection when it comes with them.
  ssize_t receive(uint8_t* buffer, size_t size) {
    iovec data{buffer, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(beats_.get(), &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); got > 0 && c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      if (agentX_ >= 0) close(agentX_);
      agentX_ = fd;
    }
    return got;
  }

  // On the agent's own connection, which it cannot use while stalled: the press frozen for it
  // goes on as the user made it, and a server grab of its ends. Sent whole or not at all; the
  // agent is ended right after, so the requests it never counted cannot confuse it.
  void letGoOnTheAgentsConnection() {
    if (agentX_ < 0) return;
    uint8_t requests[12] = {};
    const uint16_t allowLength = 2, ungrabLength = 1;
    requests[0] = 35;  // AllowEvents
    requests[1] = 2;   // ReplayPointer
    std::memcpy(requests + 2, &allowLength, 2);  // the client's byte order, which Xlib makes the host's
    // requests[4..7]: CurrentTime
    requests[8] = 37;  // UngrabServer
    std::memcpy(requests + 10, &ungrabLength, 2);
    [[maybe_unused]] const ssize_t sent = send(agentX_, requests, sizeof requests, MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  int endBoth() {
    kill(agent_, SIGTERM);
    kill(agent_, SIGCONT);  // a stopped agent would keep the signal pending
    return 0;
  }

  int restart() {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, agent_, 0));
    letGoOnTheAgentsConnection();
    kill(agent_, SIGKILL);
    if (pidfd >= 0) {
      pollfd gone{pidfd, POLLIN, 0};
      poll(&gone, 1, 2000);
      close(pidfd);
    }
    say("the agent stopped answering while it held the pointer; it was ended, and it starts again");
    // The new agent is this process, with a supervisor of its own.
    signal(SIGPIPE, SIG_DFL);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal(sig, SIG_DFL);
    if (agentX_ >= 0) close(agentX_);
    execv(program_.c_str(), argv_);
    say(std::string("the agent could not be started again (") + std::strerror(errno) + "); start it yourself");
    return 1;
  }

  const pid_t agent_;
  Fd beats_;
  char** const argv_;
  Display* display_ = nullptr;  // left to the process's end: the exec or exit closes it
  int xinputOpcode_ = 0;
  int agentX_ = -1;
  std::string program_ = programPath();
};

}  // namespace

void sendHeartbeat(uint8_t flags) {
  const int fd = gBeatFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    [[maybe_unused]] const ssize_t sent = send(fd, &flags, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
}

void shareXConnection(int fd) {
  const int beats = gBeatFd.load();
  if (beats < 0) return;
  uint8_t byte = kConnectionMessage;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  sendmsg(beats, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void superviseThisAgent(char** argv) {
  if (const char* setting = std::getenv("MURMURVANE_SUPERVISOR"); setting && std::strcmp(setting, "off") == 0) return;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  const pid_t agent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  if (child > 0) {
    close(fds[0]);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);  // a supervisor that lags never holds the agent
    gBeatFd.store(fds[1]);
    return;
  }
  close(fds[1]);
  Supervisor supervisor(agent, fds[0], argv);
  _exit(supervisor.run());
}

}  // namespace mv::linux_platform
