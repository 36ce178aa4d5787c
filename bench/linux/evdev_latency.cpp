// What the kernel input path adds to the pointer's motion: writes relative motion to a uinput
// mouse of its own and reads each frame back, from that mouse's event node (--direct: nobody in
// between), from the agent's virtual pointer (--through NAME, the agent having taken the
// mouse), or through the least any process that passes input on must do (--relay: a child
// process that takes the mouse and writes what it reads to a uinput device of its own, in a
// blocking loop). The latency of a frame is the kernel's timestamp on the node read
// (CLOCK_MONOTONIC, EVIOCSCLOCKID) minus the time just before its write; prints the median and
// the 99th percentile in microseconds.
//
//   evdev_latency --direct | --relay | --through "murmurvane virtual pointer"  [--frames N] [--gap-us N]
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr char kMouseName[] = "murmurvane bench mouse";
constexpr char kRelayName[] = "murmurvane bench relay";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "evdev_latency: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

int64_t nowUs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000 + t.tv_nsec / 1000;
}

int makeMouse(const char* name = kMouseName) {
  const int fd = open("/dev/uinput", O_WRONLY | O_CLOEXEC);
  if (fd < 0) fail("/dev/uinput");
  ioctl(fd, UI_SET_EVBIT, EV_KEY);
  for (int code : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE}) ioctl(fd, UI_SET_KEYBIT, code);
  ioctl(fd, UI_SET_EVBIT, EV_REL);
  for (int code : {REL_X, REL_Y, REL_WHEEL}) ioctl(fd, UI_SET_RELBIT, code);
  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  setup.id.vendor = 0x1234;
  setup.id.product = 0x0003;
  std::snprintf(setup.name, sizeof setup.name, "%s", name);
  if (ioctl(fd, UI_DEV_SETUP, &setup) != 0 || ioctl(fd, UI_DEV_CREATE) != 0) fail("creating the mouse");
  return fd;
}

// The event node of the input device called `name`, waiting up to 30 s for it to show.
std::string nodeNamed(const std::string& name) {
  for (int tries = 0; tries < 3000; ++tries) {
    if (DIR* dir = opendir("/sys/class/input")) {
      while (dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "event", 5) != 0) continue;
        std::ifstream file(std::string("/sys/class/input/") + entry->d_name + "/device/name");
        std::string line;
        if (std::getline(file, line) && line == name) {
          const std::string node = std::string("/dev/input/") + entry->d_name;
          closedir(dir);
          if (access(node.c_str(), R_OK) == 0) return node;
          break;
        }
      }
      closedir(dir);
    }
    usleep(10000);
  }
  errno = ENOENT;
  fail("no input device called " + name);
}

int openReader(const std::string& node) {
  const int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail(node);
  int clock = CLOCK_MONOTONIC;
  if (ioctl(fd, EVIOCSCLOCKID, &clock) != 0) fail("EVIOCSCLOCKID");
  return fd;
}

// Waits until somebody else holds the device exclusively: the agent has taken it.
void waitUntilTaken(const std::string& node) {
  const int fd = openReader(node);
  for (int tries = 0; tries < 6000; ++tries) {
    if (ioctl(fd, EVIOCGRAB, 1) != 0 && errno == EBUSY) {
      close(fd);
      return;
    }
    ioctl(fd, EVIOCGRAB, 0);
    usleep(10000);
  }
  fail("the mouse was not taken by anyone within 60 s");
}

void write3(int fd, uint16_t type, uint16_t code, int32_t value) {
  input_event event{};
  event.type = type;
  event.code = code;
  event.value = value;
  if (write(fd, &event, sizeof event) != sizeof event) fail("writing to the mouse");
}

// The timestamp of the next REL_X event read from `fd`, within a second.
bool readMotion(int fd, int64_t& stamp) {
  const int64_t until = nowUs() + 1000000;
  while (nowUs() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    input_event event{};
    while (read(fd, &event, sizeof event) == sizeof event) {
      if (event.type == EV_REL && event.code == REL_X) {
        stamp = int64_t{event.time.tv_sec} * 1000000 + event.time.tv_usec;
        return true;
      }
    }
  }
  return false;
}

// The relay: takes the mouse, then copies every event it reads to a device of its own until
// killed. One read and one write per event, nothing else.
pid_t startRelay(const std::string& mouseNode) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int in = open(mouseNode.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0 || ioctl(in, EVIOCGRAB, 1) != 0) fail("the relay taking the mouse");
  const int out = makeMouse(kRelayName);
  input_event events[16];
  for (;;) {
    const ssize_t got = read(in, events, sizeof events);
    if (got <= 0) _exit(1);
    if (write(out, events, static_cast<size_t>(got)) != got) _exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string through;
  bool direct = false;
  bool relay = false;
  int frames = 2000;
  int gapUs = 2000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--direct") direct = true;
    else if (arg == "--relay") relay = true;
    else if (arg == "--through" && i + 1 < argc) through = argv[++i];
    else if (arg == "--frames" && i + 1 < argc) frames = std::atoi(argv[++i]);
    else if (arg == "--gap-us" && i + 1 < argc) gapUs = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: evdev_latency --direct | --relay | --through NAME [--frames N] [--gap-us N]\n");
      return 2;
    }
  }
  if (int{direct} + int{relay} + int{!through.empty()} != 1 || frames <= 0) {
    std::fprintf(stderr, "evdev_latency: give exactly one of --direct, --relay and --through NAME, and a positive --frames\n");
    return 2;
  }
  const int mouse = makeMouse();
  const std::string mouseNode = nodeNamed(kMouseName);
  pid_t relayPid = 0;
  if (relay) {
    relayPid = startRelay(mouseNode);
    through = kRelayName;
  }
  if (!direct) waitUntilTaken(mouseNode);
  const int reader = openReader(direct ? mouseNode : nodeNamed(through));
  usleep(200000);
  input_event drop{};
  while (read(reader, &drop, sizeof drop) == sizeof drop) {
  }

  std::vector<int64_t> latencies;
  int lost = 0;
  for (int i = 0; i < frames; ++i) {
    const int64_t before = nowUs();
    write3(mouse, EV_REL, REL_X, i % 2 ? -1 : 1);
    write3(mouse, EV_SYN, SYN_REPORT, 0);
    int64_t stamp = 0;
    if (readMotion(reader, stamp)) {
      latencies.push_back(stamp - before);
    } else {
      ++lost;
    }
    usleep(static_cast<useconds_t>(gapUs));
  }
  if (latencies.empty()) {
    std::fprintf(stderr, "evdev_latency: no frame came back\n");
    return 1;
  }
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) { return latencies[static_cast<size_t>(q * (latencies.size() - 1))]; };
  std::printf("%s: %zu frames, median %lld us, p99 %lld us, max %lld us, lost %d\n",
              direct ? "direct" : relay ? "through a bare relay" : ("through " + through).c_str(), latencies.size(),
              static_cast<long long>(at(0.5)), static_cast<long long>(at(0.99)),
              static_cast<long long>(latencies.back()), lost);
  close(reader);
  close(mouse);
  if (relayPid > 0) {
    kill(relayPid, SIGTERM);
    waitpid(relayPid, nullptr, 0);
  }
  return lost == 0 ? 0 : 1;
}
