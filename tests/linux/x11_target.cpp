// The application under test: one plain X window that reports, one line each on standard
// output, every button and key event it receives and the text each key press types. It
// looks keys up as ordinary Xlib applications do (an input context in a UTF-8 locale) and
// follows keyboard mapping changes.
//
//   x11_target [--grab-middle]
//
// Lines: "ready", "button-press B X Y", "button-release B X Y" (root coordinates),
// "key-press KEYSYM MODS", "key-release KEYSYM MODS" (MODS: "-" or e.g. "control+shift"),
// "text T" (T is the UTF-8 text, with \n for a line break and \\ for a backslash).
// --grab-middle also grabs the middle button on the root window, as a rival program would.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <clocale>
#include <cstdio>
#include <cstring>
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

}  // namespace

int main(int argc, char** argv) {
  const bool grabMiddle = argc > 1 && !std::strcmp(argv[1], "--grab-middle");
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
  const int width = DisplayWidth(display, DefaultScreen(display));
  const int height = DisplayHeight(display, DefaultScreen(display));
  XSetWindowAttributes attributes{};
  attributes.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask;
  attributes.override_redirect = True;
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
  XMapRaised(display, window);

  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    switch (event.type) {
      case MapNotify:
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
        std::printf("ready\n");
        break;
      case MappingNotify: XRefreshKeyboardMapping(&event.xmapping); break;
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
        // Text typed with Control or Alt held is a shortcut, not text.
        if (length > 0 && !(event.xkey.state & (ControlMask | Mod1Mask))) {
          std::printf("text %s\n", escaped(text, length).c_str());
        }
        break;
      }
      default: break;
    }
    std::fflush(stdout);
  }
}
