// The application under test: one plain X window that reports, one line each on standard
// output, every button and key event it receives and the text each key press types. It
// looks keys up as ordinary Xlib applications do (an input context in a UTF-8 locale) and
// follows keyboard mapping changes.
//
//   x11_target [--grab-middle | --rival] [--paste] [--sources] [--managed] [--class NAME]
//
// Lines: "ready", "button-press B X Y", "button-release B X Y" (root coordinates),
// "key-press KEYSYM MODS", "key-release KEYSYM MODS" (MODS: "-" or e.g. "control+shift"),
// "text T" (T is the UTF-8 text, with \n for a line break and \\ for a backslash).
// --grab-middle also grabs the middle button on the root window, as a rival program would.
// --rival only grabs it, with no window, and prints "ready" once the grab is in place; it
// lets go when it is killed.
// --paste makes Control+V paste, as editors do: the press asks the CLIPBOARD's owner for
// UTF8_STRING at the key's time, and the answer prints "paste T" (escaped as above), or
// "paste-refused" when nobody owns the CLIPBOARD or the owner gives no such text.
// --sources takes button events through XInput 2 and ends their lines with the kind of device
// they came from: "xtest" (posted through XTest, as the agent's replays are) or "device".
// --managed makes the window an ordinary one that a window manager frames, focuses on a click
// and grabs buttons on, as it does every application's; by default it is override-redirect,
// out of any window manager's reach. Either way it asks for the whole screen.
// --class NAME names the window's WM_CLASS NAME (instance and class), as the program NAME's
// windows are named: "x11_target" otherwise.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <poll.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

std::string modifiers(unsigned state) {
  std::string out;
  auto add = [&](unsigned mask, const char* name) {
    if (!(state & mask)) return;
    if (!out.empty()) out += '+';
    out += name;
  };
  add(ControlMask, "control");
  add(Mod1Mask, "alt");
  add(ShiftMask, "shift");
  add(Mod4Mask, "super");
  return out.empty() ? "-" : out;
}

std::string escaped(const char* text, int length) {
  std::string out;
  for (int i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// "xtest" for an XTEST device, else "device"; asked once per device.
const char* sourceKind(Display* display, int device) {
  static std::map<int, bool> known;
  auto it = known.find(device);
  if (it == known.end()) {
    bool xtest = false;
    const Atom mark = XInternAtom(display, "XTEST Device", True);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (mark != None && XIGetProperty(display, device, mark, 0, 1, False, AnyPropertyType, &type, &format, &items,
                                      &after, &data) == Success) {
      xtest = type != None;
    }
    if (data) XFree(data);
    it = known.emplace(device, xtest).first;
  }
  return it->second ? "xtest" : "device";
}

}  // namespace

int main(int argc, char** argv) {
  bool grabMiddle = false;
  bool rival = false;
  bool paste = false;
  bool sources = false;
  bool managed = false;
  std::string className = "x11_target";
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--grab-middle")) grabMiddle = true;
    if (!std::strcmp(argv[i], "--rival")) rival = grabMiddle = true;
    if (!std::strcmp(argv[i], "--paste")) paste = true;
    if (!std::strcmp(argv[i], "--sources")) sources = true;
    if (!std::strcmp(argv[i], "--managed")) managed = true;
    if (!std::strcmp(argv[i], "--class") && i + 1 < argc) className = argv[++i];
  }
  std::setlocale(LC_ALL, "C.UTF-8");
  XSetLocaleModifiers("@im=none");
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "x11_target: no display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(display);
  if (grabMiddle) {
    XGrabButton(display, 2, AnyModifier, root, False, ButtonPressMask | ButtonReleaseMask, GrabModeAsync,
                GrabModeAsync, None, None);
  }
  if (rival) {
    XSync(display, False);
    std::puts("ready");
    std::fflush(stdout);
    for (;;) {
      XEvent event;
      XNextEvent(display, &event);
    }
  }
  const int width = DisplayWidth(display, DefaultScreen(display));
  const int height = DisplayHeight(display, DefaultScreen(display));
  int xinput = 0;
  if (sources) {
    int event = 0, error = 0, major = 2, minor = 2;
    if (!XQueryExtension(display, "XInputExtension", &xinput, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success) {
      std::fprintf(stderr, "x11_target: no XInput 2\n");
      return 1;
    }
  }
  XSetWindowAttributes attributes{};
  attributes.event_mask = KeyPressMask | KeyReleaseMask | StructureNotifyMask;
  if (!sources) attributes.event_mask |= ButtonPressMask | ButtonReleaseMask;
  attributes.override_redirect = managed ? False : True;
  // A light background the server paints wherever the window is exposed, as an application
  // redraws itself: a panel that goes leaves nothing behind in screenshots.
  attributes.background_pixel = 0xF2F1EE;
  const Window window = XCreateWindow(display, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                      0, DefaultDepth(display, DefaultScreen(display)), InputOutput,
                                      DefaultVisual(display, DefaultScreen(display)),
                                      CWEventMask | CWOverrideRedirect | CWBackPixel, &attributes);
  XIM im = XOpenIM(display, nullptr, nullptr, nullptr);
  XIC ic = im ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window,
                          XNFocusWindow, window, nullptr)
              : nullptr;
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom pasted = XInternAtom(display, "X11_TARGET_PASTE", False);
  if (sources) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_ButtonPress);
    XISetMask(bits, XI_ButtonRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display, window, &mask, 1);
  }
  if (managed) {
    // Where it asked to be, as a user's geometry, so that the window manager does not place it.
    XSizeHints* hints = XAllocSizeHints();
    hints->flags = USPosition | USSize;
    hints->x = 0;
    hints->y = 0;
    hints->width = width;
    hints->height = height;
    XSetWMNormalHints(display, window, hints);
    XFree(hints);
    XStoreName(display, window, "x11_target");
  }
  XClassHint classHint{className.data(), className.data()};
  XSetClassHint(display, window, &classHint);
  XMapRaised(display, window);

  // A window manager that is still starting, on a loaded machine, can drop the map request:
  // until the window is mapped, it is asked again every two seconds.
  bool mapped = false;
  int waited = 0;
  for (;;) {
    if (!mapped && XPending(display) == 0) {
      pollfd connection{ConnectionNumber(display), POLLIN, 0};
      if (poll(&connection, 1, 100) == 0 && (waited += 100) % 2000 == 0) {
        XMapRaised(display, window);
        XFlush(display);
      }
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    switch (event.type) {
      case MapNotify:
        if (event.xmap.window != window || mapped) break;
        mapped = true;
        // A window manager maps the window before its frame: focus waits until it is seen.
        for (int tries = 0; tries < 500; ++tries) {
          XWindowAttributes seen{};
          if (XGetWindowAttributes(display, window, &seen) && seen.map_state == IsViewable) break;
          usleep(10000);
        }
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
        std::printf("ready\n");
        break;
      case MappingNotify: XRefreshKeyboardMapping(&event.xmapping); break;
      case GenericEvent:
        if (event.xcookie.extension == xinput && XGetEventData(display, &event.xcookie)) {
          const auto* device = static_cast<const XIDeviceEvent*>(event.xcookie.data);
          if (device->evtype == XI_ButtonPress || device->evtype == XI_ButtonRelease) {
            std::printf("%s %d %.0f %.0f %s\n", device->evtype == XI_ButtonPress ? "button-press" : "button-release",
                        device->detail, device->root_x, device->root_y, sourceKind(display, device->sourceid));
          }
          XFreeEventData(display, &event.xcookie);
        }
        break;
      case ButtonPress:
      case ButtonRelease:
        std::printf("%s %u %d %d\n", event.type == ButtonPress ? "button-press" : "button-release", event.xbutton.button,
                    event.xbutton.x_root, event.xbutton.y_root);
        break;
      case KeyPress:
      case KeyRelease: {
        char text[256];
        KeySym sym = NoSymbol;
        int length = 0;
        if (event.type == KeyPress && ic) {
          Status status = 0;
          length = Xutf8LookupString(ic, &event.xkey, text, sizeof text, &sym, &status);
          if (status != XLookupChars && status != XLookupBoth) length = 0;
          if (status != XLookupKeySym && status != XLookupBoth) sym = NoSymbol;
        } else {
          length = XLookupString(&event.xkey, text, sizeof text, &sym, nullptr);
          length = 0;
        }
        const char* name = sym != NoSymbol ? XKeysymToString(sym) : nullptr;
        std::printf("%s %s %s\n", event.type == KeyPress ? "key-press" : "key-release", name ? name : "?",
                    modifiers(event.xkey.state).c_str());
        if (paste && event.type == KeyPress && (event.xkey.state & ControlMask) && (sym == XK_v || sym == XK_V)) {
          XConvertSelection(display, clipboard, utf8, pasted, window, event.xkey.time);
        }
        // Text typed with Control or Alt held is a shortcut, not text.
        if (length > 0 && !(event.xkey.state & (ControlMask | Mod1Mask))) {
          std::printf("text %s\n", escaped(text, length).c_str());
        }
        break;
      }
      case SelectionNotify: {
        if (event.xselection.property == None) {
          std::printf("paste-refused\n");
          break;
        }
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display, window, pasted, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after,
                           &data);
        if (data && type == utf8 && format == 8) {
          std::printf("paste %s\n", escaped(reinterpret_cast<const char*>(data), static_cast<int>(count)).c_str());
        } else {
          std::printf("paste-refused\n");
        }
        if (data) XFree(data);
        break;
      }
      default: break;
    }
    std::fflush(stdout);
  }
}
