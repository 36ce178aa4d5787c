// Clicks as a physical mouse does, at full rate: through a pointer device of its own that is
// attached to the core pointer, not through the XTEST pointer that the agent and xdotool post
// through. The X server drops a press of a button that is already down on the device it comes
// from, and a release of one that is up; a flood sent through the agent's own device would
// collide with its replays there, which no physical mouse does.
//
//   x11_mouse_tool BUTTON COUNT    COUNT clicks (press, release) of X button BUTTON where the
//                                  pointer is, each sent as soon as the last one is
//
// Prints "done" once the server has taken every event. The device is the server's own pointer
// (Xvfb's mouse, which nothing else moves): the first slave of the core pointer that is no
// XTEST device. XTest still injects the events, but they come from that device.
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: x11_mouse_tool BUTTON COUNT\n");
    return 2;
  }
  const auto button = static_cast<unsigned>(std::atoi(argv[1]));
  const int clicks = std::atoi(argv[2]);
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
  int axes[2] = {0, 0};
  for (int i = 0; i < clicks; ++i) {
    XTestFakeDeviceButtonEvent(display, device, button, True, axes, 0, CurrentTime);
    XFlush(display);
    XTestFakeDeviceButtonEvent(display, device, button, False, axes, 0, CurrentTime);
    XFlush(display);
  }
  XCloseDevice(display, device);
  XSync(display, False);
  std::printf("done\n");
  XCloseDisplay(display);
  return 0;
}
