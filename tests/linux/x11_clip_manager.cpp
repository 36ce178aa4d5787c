// A clipboard manager as far as an application quitting sees one: it owns CLIPBOARD_MANAGER and,
// asked to SAVE_TARGETS, fetches the CLIPBOARD's target list and text from its owner before it
// answers, as managers keep the clipboard of a program that goes.
//
//   x11_clip_manager
//
// Prints "ready" once it owns CLIPBOARD_MANAGER; for each handover "targets T1 T2 ..." and
// "text T" (or "no-text"), then answers the request. Runs until killed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <string>

namespace {

// The property `selection` converted to `target` on `window`, once the owner answers (or
// refuses: null).
bool convert(Display* display, Window window, Atom selection, Atom target, Atom property, Atom& type, int& format,
             std::string& data) {
  XConvertSelection(display, selection, target, property, window, CurrentTime);
  XFlush(display);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != SelectionNotify || event.xselection.requestor != window) continue;
    if (event.xselection.property == None) return false;
    unsigned long count = 0, after = 0;
    unsigned char* bytes = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                           &after, &bytes) != Success) {
      return false;
    }
    const size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
    data.assign(reinterpret_cast<const char*>(bytes), count * unit);
    if (bytes) XFree(bytes);
    return true;
  }
}

}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "x11_clip_manager: no display\n");
    return 1;
  }
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom manager = XInternAtom(display, "CLIPBOARD_MANAGER", False);
  const Atom saveTargets = XInternAtom(display, "SAVE_TARGETS", False);
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom targets = XInternAtom(display, "TARGETS", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom property = XInternAtom(display, "X11_CLIP_MANAGER", False);
  XSetSelectionOwner(display, manager, window, CurrentTime);
  if (XGetSelectionOwner(display, manager) != window) {
    std::fprintf(stderr, "x11_clip_manager: CLIPBOARD_MANAGER is taken\n");
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != SelectionRequest) continue;
    const XSelectionRequestEvent request = event.xselectionrequest;
    XSelectionEvent answer{};
    answer.type = SelectionNotify;
    answer.requestor = request.requestor;
    answer.selection = request.selection;
    answer.target = request.target;
    answer.time = request.time;
    answer.property = None;
    if (request.selection == manager && request.target == saveTargets) {
      Atom type = None;
      int format = 0;
      std::string data;
      std::string line = "targets";
      if (convert(display, window, clipboard, targets, property, type, format, data) && format == 32) {
        const auto* atoms = reinterpret_cast<const long*>(data.data());
        for (size_t i = 0; i < data.size() / sizeof(long); ++i) {
          char* name = XGetAtomName(display, static_cast<Atom>(atoms[i]));
          if (name) {
            line += std::string(" ") + name;
            XFree(name);
          }
        }
      }
      std::puts(line.c_str());
      if (convert(display, window, clipboard, utf8, property, type, format, data)) {
        std::printf("text %s\n", data.c_str());
      } else {
        std::puts("no-text");
      }
      std::fflush(stdout);
      answer.property = request.property;
    }
    XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&answer));
    XFlush(display);
  }
}
