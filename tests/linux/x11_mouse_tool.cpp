// The user's mouse: a pointer device of its own that is attached to the core pointer, not the
// XTEST pointer that the agent and xdotool post through. The X server drops a press of a
// button that is already down on the device it comes from, and a release of one that is up;
// input sent through the agent's own device would collide with its replays there, which no
// physical mouse does, and a window manager or application that tells devices apart would see
// the agent's device where the user's should be.
//
//   x11_mouse_tool COMMAND...
//
// Commands, run in order, each one taken by the server before the next begins:
//   move X Y              the pointer to (X, Y) on the screen, at once
//   glide X Y STEPS MS    to (X, Y) in STEPS even steps spread over MS milliseconds, as a hand
//                         moves (a drag, with a button held)
//   press B | release B   X button B down or up
//   click B [MS]          press and release, MS milliseconds apart (none by default)
//   sleep MS              a pause
//   flood B COUNT [RATE]  COUNT clicks of B at full rate, each sent as soon as the last one is,
//                         or RATE clicks a second, evenly spaced (a hand's fastest is a few
//                         dozen; a window manager that holds each click in a grab of its own
//                         may fall behind full rate)
//   chords COUNT [MS]     COUNT chords in a row: middle down, left down, left up, middle up,
//                         each event sent as soon as the last one is, or MS milliseconds after
//                         the server took it
// The device keeps its buttons from one run of the tool to the next: "press 2" in one run and
// "release 2" in a later one are one hold.
//
// Prints "done" once the server has taken every event. The device is the server's own pointer
// (Xvfb's mouse, which nothing else moves): the first slave of the core pointer that is no
// XTEST device. XTest still injects the events, but they come from that device.
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

namespace {

// The id of a slave pointer of the core pointer that is no XTEST device; 0 when there is none.
int mouseDevice(Display* display) {
  const Atom xtestMark = XInternAtom(display, "XTEST Device", True);
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  int core = 0;  // the first master pointer is the core pointer
  for (int i = 0; i < count && !core; ++i) {
    if (devices[i].use == XIMasterPointer) core = devices[i].deviceid;
  }
  int found = 0;
  for (int i = 0; i < count && !found; ++i) {
    const XIDeviceInfo& device = devices[i];
    if (device.use != XISlavePointer || device.attachment != core) continue;
    bool xtest = false;
    if (xtestMark != None) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XIGetProperty(display, device.deviceid, xtestMark, 0, 1, False, AnyPropertyType, &type, &format, &items,
                        &after, &data) == Success &&
          type != None) {
        xtest = true;
      }
      if (data) XFree(data);
    }
    if (!xtest) found = device.deviceid;
  }
  XIFreeDeviceInfo(devices);
  return found;
}

class Mouse {
 public:
  Mouse(Display* display, XDevice* device) : display_(display), device_(device) {}

  void button(unsigned b, bool down) {
    int axes[2] = {0, 0};
    XTestFakeDeviceButtonEvent(display_, device_, b, down ? True : False, axes, 0, CurrentTime);
    XFlush(display_);
  }
  // Absolute device motion is in screen coordinates, with no acceleration applied.
  void moveTo(int x, int y) {
    int axes[2] = {x, y};
    XTestFakeDeviceMotionEvent(display_, device_, False, 0, axes, 2, CurrentTime);
    x_ = x;
    y_ = y;
    XFlush(display_);
  }
  void glide(int x, int y, int steps, int ms) {
    const int fromX = x_, fromY = y_;
    steps = steps < 1 ? 1 : steps;
    for (int i = 1; i <= steps; ++i) {
      const double t = static_cast<double>(i) / steps;
      moveTo(static_cast<int>(std::lround(fromX + (x - fromX) * t)), static_cast<int>(std::lround(fromY + (y - fromY) * t)));
      sync();
      if (i < steps) pause(ms / steps);
    }
  }
  void sync() { XSync(display_, False); }
  static void pause(int ms) {
    if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000);
  }
  void startAtPointer() {
    Window root = 0, child = 0;
    int wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x_, &y_, &wx, &wy, &mask);
  }

 private:
  Display* display_;
  XDevice* device_;
  int x_ = 0;
  int y_ = 0;
};

int usage(const char* why) {
  std::fprintf(stderr, "x11_mouse_tool: %s\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("no command");
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "x11_mouse_tool: no display\n");
    return 1;
  }
  int major = 2, minor = 2;
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(display, &major, &minor) != Success || !XTestQueryExtension(display, &event, &error, &major, &minor)) {
    std::fprintf(stderr, "x11_mouse_tool: the server lacks XInput 2 or XTEST\n");
    return 1;
  }
  const int id = mouseDevice(display);
  XDevice* device = id ? XOpenDevice(display, static_cast<XID>(id)) : nullptr;
  if (!device) {
    std::fprintf(stderr, "x11_mouse_tool: no pointer device besides the XTEST one\n");
    return 1;
  }
  Mouse mouse(display, device);
  mouse.startAtPointer();
  // Each command's operands, checked for count before use.
  int i = 1;
  auto number = [&](int& out) {
    if (i >= argc) return false;
    char* end = nullptr;
    const long value = std::strtol(argv[i], &end, 10);
    if (!*argv[i] || *end) return false;
    out = static_cast<int>(value);
    ++i;
    return true;
  };
  while (i < argc) {
    const std::string command = argv[i++];
    int a = 0, b = 0, c = 0, d = 0;
    if (command == "move") {
      if (!number(a) || !number(b)) return usage("move X Y");
      mouse.moveTo(a, b);
    } else if (command == "glide") {
      if (!number(a) || !number(b) || !number(c) || !number(d)) return usage("glide X Y STEPS MS");
      mouse.glide(a, b, c, d);
    } else if (command == "press" || command == "release") {
      if (!number(a) || a < 1) return usage("press B / release B");
      mouse.button(static_cast<unsigned>(a), command == "press");
    } else if (command == "click") {
      if (!number(a) || a < 1) return usage("click B [MS]");
      if (!number(b)) b = 0;
      mouse.button(static_cast<unsigned>(a), true);
      if (b > 0) {
        mouse.sync();
        Mouse::pause(b);
      }
      mouse.button(static_cast<unsigned>(a), false);
    } else if (command == "sleep") {
      if (!number(a)) return usage("sleep MS");
      mouse.sync();
      Mouse::pause(a);
    } else if (command == "flood") {
      if (!number(a) || a < 1 || !number(b)) return usage("flood B COUNT [RATE]");
      if (!number(c)) c = 0;
      const auto start = std::chrono::steady_clock::now();
      for (int n = 0; n < b; ++n) {
        if (c > 0) {
          mouse.sync();
          std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * n / c));
        }
        mouse.button(static_cast<unsigned>(a), true);
        mouse.button(static_cast<unsigned>(a), false);
      }
    } else if (command == "chords") {
      if (!number(a) || a < 1) return usage("chords COUNT [MS]");
      if (!number(b)) b = 0;
      const std::pair<unsigned, bool> chord[] = {{2, true}, {1, true}, {1, false}, {2, false}};
      for (int n = 0; n < a; ++n) {
        for (const auto& [button, down] : chord) {
          mouse.button(button, down);
          if (b > 0) {
            mouse.sync();
            Mouse::pause(b);
          }
        }
      }
    } else {
      return usage(("unknown command " + command).c_str());
    }
    mouse.sync();
  }
  XCloseDevice(display, device);
  XSync(display, False);
  std::printf("done\n");
  XCloseDisplay(display);
  return 0;
}
