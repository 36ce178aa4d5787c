// murmurvane-input-helper: the one process that opens the kernel's input devices for the agent.
// It takes the pointers (and, during a recording, the keyboards), passes them on through
// virtual devices of its own, and tells the agent of the user at the seat only what the
// protocol allows (platform/evdev/helper_protocol.h). Started by systemd's socket activation
// (murmurvane-input.socket) or, for tests, with --listen.
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/evdev/helper_session.h"
#include "platform/evdev/kernel_devices.h"
#include "platform/evdev/uinput_keyboard.h"
#include "platform/linux/stderr_lines.h"

namespace {

using mv::linux_platform::say;
using Clock = std::chrono::steady_clock;
namespace helper = mv::evdev::helper;

// Runs a single-threaded poll loop that serves one agent at a time over a Unix stream socket.
// Startup settles on a listening socket, then routes the stop signals into a descriptor so that
// the loop sees them as input. Each pass waits, handles a stop, services the current session,
// considers one new connection and finally rechecks who is at the seat. That order lets a
// departing agent free the slot before a newcomer is judged. Resetting the client slot is how a
// session is dropped.
constexpr char kUsage[] =
    "usage: murmurvane-input-helper [--listen PATH] [--allow-user NAME|UID] [--idle-exit SECONDS] [--verbose]\n"
    "  Without --listen, the socket is the one systemd passes (LISTEN_FDS).\n"
    "  --allow-user  also serve this user's agent, with or without a session at the seat\n"
    "  --idle-exit   exit after this long without an agent (default 30 with systemd's socket, never with --listen)\n";

void log(const std::string& line) { say("input helper: " + line); }

std::optional<uid_t> activeSeatUser() {
  uid_t uid = 0;
  // A negative result covers a seat with no active session as well as a failed lookup, so callers
  // see both as no user.
  if (sd_seat_get_active("seat0", nullptr, &uid) < 0) return std::nullopt;
  return uid;
}

std::optional<uid_t> userNamed(const std::string& name) {
  // An argument made only of digits is taken as a uid without consulting the user database: "1000"
  // gives 1000 even if no such account exists. Anything else, such as "user7", is looked up by
  // name.
  if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
    return static_cast<uid_t>(std::stoul(name));
  }
  if (const passwd* entry = getpwnam(name.c_str())) return entry->pw_uid;
  return std::nullopt;
}

// Its own socket, for tests: anyone may connect; the peer check decides.
int listenOn(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  // A socket file left by an earlier run would make bind fail with "address in use".
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || chmod(path.c_str(), 0666) != 0 ||
      listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Client {
  // Null while no agent is connected; the other two fields mean something only when this is set.
  std::unique_ptr<helper::AgentSession> session;
  uid_t uid = 0;
  bool bySeat = false;  // admitted as the seat's user, not by --allow-user
};

}  // namespace

int main(int argc, char** argv) {
  std::string listenPath;
  std::optional<uid_t> allowed;
  int idleExit = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--listen" && hasValue) {
      listenPath = argv[++i];
    } else if (arg == "--allow-user" && hasValue) {
      allowed = userNamed(argv[++i]);
      if (!allowed) {
        std::fprintf(stderr, "murmurvane: input helper: no user %s; exiting\n", argv[i]);
        return 2;
      }
    } else if (arg == "--idle-exit" && hasValue) {
      idleExit = std::atoi(argv[++i]);
    } else if (arg == "--verbose") {
      mv::linux_platform::setVerbose(true);
    } else {
      std::fputs(kUsage, arg == "--help" ? stdout : stderr);
      return arg == "--help" ? 0 : 2;
    }
  }

  int listener = -1;
  if (!listenPath.empty()) {
    listener = listenOn(listenPath);
    if (listener < 0) {
      log("cannot listen on " + listenPath + ": " + std::strerror(errno) + "; exiting");
      return 1;
    }
  } else if (sd_listen_fds(1) == 1) {
    listener = SD_LISTEN_FDS_START;
    // Only a value still negative gets the default, so an explicit 0 survives and, like the -1
    // kept with --listen, turns the idle exit off.
    if (idleExit < 0) idleExit = 30;
  } else {
    log("no socket: systemd passed none, and there is no --listen PATH; exiting");
    return 2;
  }

  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, signal);
  // The signals must be blocked for signalfd to receive them; otherwise their default action would
  // end the process before the loop could react. Threads started later inherit this mask.
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a connection the agent has closed then fails with an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);
  const int stop = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);

  auto devices = [](mv::evdev::RouterFilter& filter, std::function<void()> wake, std::string& error) {
    return mv::evdev::KernelDevices::open(filter, std::move(wake), error);
  };
  auto typing = [](std::string& error) { return mv::linux_platform::createUinputKeyboard(error); };

  Client client;
  Clock::time_point idleSince = Clock::now();
  Clock::time_point seatChecked = Clock::now();
  for (;;) {
    // Rebuilt every pass because the session can come or go and its wish to write changes. The
    // first two positions are fixed, as the code below reads them by index, and revents starts at
    // zero, so an interrupted poll reports nothing ready.
    std::vector<pollfd> fds{{listener, POLLIN, 0}, {stop, POLLIN, 0}};
    int timeout = -1;
    if (client.session) {
      fds.push_back({client.session->fd(), static_cast<short>(POLLIN | (client.session->wantsWrite() ? POLLOUT : 0)), 0});
      fds.push_back({client.session->wakeFd(), POLLIN, 0});
      timeout = client.session->timeoutMs();
      // Caps the wait so that the seat check at the end of the loop runs about once a second even
      // when the agent is silent.
      if (client.bySeat && (timeout < 0 || timeout > 1000)) timeout = 1000;
    } else if (idleExit > 0) {
      const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - idleSince).count();
      if (idle >= idleExit * 1000LL) return 0;
      // Waits only for what is left: with a limit of 30 and 12000 ms already idle, poll sleeps at
      // most 18000 ms.
      timeout = static_cast<int>(idleExit * 1000LL - idle);
    }
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      log(std::string("poll failed: ") + std::strerror(errno) + "; exiting");
      return 1;
    }
    if (fds[1].revents & POLLIN) {
      client = Client{};  // lets every device go
      return 0;
    }
    // The session first: an agent that has just gone makes room for the one connecting now.
    if (client.session && !client.session->service()) {
      client = Client{};
      idleSince = Clock::now();
    }
    if (fds[0].revents & POLLIN) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ucred peer{};
      socklen_t size = sizeof peer;
      // The kernel supplies these credentials, so the uid does not depend on anything the peer
      // sends.
      if (fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) {
        const std::optional<uid_t> active = activeSeatUser();
        const std::string why = helper::refusal(peer.uid, allowed, active);
        // The seat's user changed (fast user switching): the new user's agent takes over.
        if (why.empty() && client.session && client.bySeat && active && client.uid != *active) {
          client.session->end("the seat's active session is another user's now");
          // The idle clock needs no reset here, since the newcomer fills the slot further down in
          // the same pass.
          client = Client{};
        }
        auto refuse = [fd](const std::string& text) {
          log("refused a connection: " + text);
          helper::Message m{helper::Type::kRefused};
          m.text = text;
          const std::vector<uint8_t> bytes = helper::encode(m);
          // One attempt that never blocks: a peer that does not read must not stall the loop, and
          // the connection closes whether or not the text arrived.
          [[maybe_unused]] ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          close(fd);
        };
        if (!why.empty()) {
          refuse(why + " (pid " + std::to_string(peer.pid) + ")");
        } else if (client.session) {
          refuse("another agent is connected (pid " + std::to_string(peer.pid) + ")");
        } else {
          log("serving the agent of uid " + std::to_string(peer.uid) + " (pid " + std::to_string(peer.pid) + ")");
          client.session = std::make_unique<helper::AgentSession>(fd, devices, typing, helper::Deadlines{}, log);
          client.uid = peer.uid;
          // The allowed user counts as not by seat even when also sitting there, so a change of
          // seat never ends that session.
          client.bySeat = !(allowed && *allowed == peer.uid);
        }
      } else if (fd >= 0) {
        close(fd);
      }
    }
    if (client.session && client.bySeat && Clock::now() - seatChecked >= std::chrono::seconds(1)) {
      seatChecked = Clock::now();
      const std::optional<uid_t> active = activeSeatUser();
      // No active user at all ends the session too, not just a different one.
      if (!active || *active != client.uid) {
        client.session->end("the seat's active session is not the agent's user's any more");
        client = Client{};
        idleSince = Clock::now();
      }
    }
  }
}
