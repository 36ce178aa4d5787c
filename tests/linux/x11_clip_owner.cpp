// Another program's copy on CLIPBOARD, as a password manager makes one when asked: the text
// under UTF8_STRING, text/plain;charset=utf-8, STRING and TEXT and, with --concealed, the
// x-kde-passwordManagerHint target ("secret") beside it. xclip offers one target at a time,
// which cannot say both.
//
//   x11_clip_owner [--concealed] [--bogus-target] [--vanish-at-targets | --vanish-at-data | --hang-at-data] TEXT
//
// Prints "ready" once it owns the selection; exits when another client takes it over. With
// --vanish-at-targets or --vanish-at-data it exits, unanswering, on the first request for the
// target list or for the text: an owner that goes away in the middle of a reader's transfer.
// With --hang-at-data it lists its targets but never answers a request for data, and stays.
// --bogus-target lists an atom that does not exist among its targets, as a broken owner may.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  bool concealed = false;
  bool vanishAtTargets = false;
  bool vanishAtData = false;
  bool hangAtData = false;
  bool bogusTarget = false;
  const char* text = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--concealed")) {
      concealed = true;
    } else if (!std::strcmp(argv[i], "--vanish-at-targets")) {
      vanishAtTargets = true;
    } else if (!std::strcmp(argv[i], "--vanish-at-data")) {
      vanishAtData = true;
    } else if (!std::strcmp(argv[i], "--bogus-target")) {
      bogusTarget = true;
    } else if (!std::strcmp(argv[i], "--hang-at-data")) {
      hangAtData = true;
    } else {
      text = argv[i];
    }
  }
  if (!text) {
    std::fprintf(stderr,
                 "usage: x11_clip_owner [--concealed] [--bogus-target] [--vanish-at-targets | --vanish-at-data | --hang-at-data] "
                 "TEXT\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "x11_clip_owner: no display\n");
    return 1;
  }
  auto atom = [display](const char* name) { return XInternAtom(display, name, False); };
  const Atom clipboard = atom("CLIPBOARD");
  const Atom targets = atom("TARGETS");
  const Atom hint = atom("x-kde-passwordManagerHint");
  const Atom textAtom = atom("TEXT");
  const std::vector<Atom> textTargets{atom("UTF8_STRING"), atom("text/plain;charset=utf-8"), XA_STRING, textAtom};

  std::vector<Atom> offered{targets};
  offered.insert(offered.end(), textTargets.begin(), textTargets.end());
  if (concealed) offered.push_back(hint);
  if (bogusTarget) offered.insert(offered.begin() + 1, static_cast<Atom>(0x1FFFFFFF));

  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(display, clipboard, window, CurrentTime);
  if (XGetSelectionOwner(display, clipboard) != window) {
    std::fprintf(stderr, "x11_clip_owner: could not take CLIPBOARD\n");
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);

  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == SelectionClear) return 0;
    if (event.type != SelectionRequest) continue;
    const XSelectionRequestEvent& request = event.xselectionrequest;
    if ((vanishAtTargets && request.target == targets) || (vanishAtData && request.target != targets)) {
      std::puts("vanished");
      std::fflush(stdout);
      _exit(0);  // no reply, no goodbye: the connection just closes
    }
    if (hangAtData && request.target != targets) continue;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    // Old clients name no property: the target stands for it.
    reply.property = request.property != None ? request.property : request.target;
    if (request.target == targets) {
      XChangeProperty(display, request.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
    } else if (std::find(textTargets.begin(), textTargets.end(), request.target) != textTargets.end()) {
      const Atom type = request.target == textAtom ? XA_STRING : request.target;
      XChangeProperty(display, request.requestor, reply.property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text), static_cast<int>(std::strlen(text)));
    } else if (concealed && request.target == hint) {
      const char secret[] = "secret";
      XChangeProperty(display, request.requestor, reply.property, hint, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(secret), static_cast<int>(sizeof secret - 1));
    } else {
      reply.property = None;  // refused
    }
    XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display);
  }
}
