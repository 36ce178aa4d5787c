// The application under test: one plain X window that reports, one line each on standard
// output, every button and key event it receives and the text each key press types. It
// looks keys up as ordinary Xlib applications do (an input context in a UTF-8 locale) and
// follows keyboard mapping changes.
//
//   x11_target [--grab-middle] [--paste]
//
// Lines: "ready", "button-press B X Y", "button-release B X Y" (root coordinates),
// "key-press KEYSYM MODS", "key-release KEYSYM MODS" (MODS: "-" or e.g. "control+shift"),
// "text T" (T is the UTF-8 text, with \n for a line break and \\ for a backslash).
// --grab-middle also grabs the middle button on the root window, as a rival program would.
// --paste makes Control+V paste, as editors do: the press asks the CLIPBOARD's owner for
// UTF8_STRING at the key's time, and the answer prints "paste T" (escaped as above), or
// "paste-refused" when nobody owns the CLIPBOARD or the owner gives no such text.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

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
  bool grabMiddle = false;
  bool paste = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--grab-middle")) grabMiddle = true;
    if (!std::strcmp(argv[i], "--paste")) paste = true;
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
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom pasted = XInternAtom(display, "X11_TARGET_PASTE", False);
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
