#include "platform/x11/x11_focus.h"

#include <X11/Xutil.h>

#include "platform/x11/x11_session.h"

namespace mv::linux_platform {

namespace {

bool readClass(Display* display, Window window, FocusedWindow& out) {
  XClassHint hint{};
  if (!XGetClassHint(display, window, &hint)) return false;
  out.instance = hint.res_name ? hint.res_name : "";
  out.className = hint.res_class ? hint.res_class : "";
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return !out.instance.empty() || !out.className.empty();
}

// The deepest window under the pointer that names its class, walking down from the root.
Window underPointer(Display* display, FocusedWindow& out) {
  Window at = DefaultRootWindow(display);
  for (int depth = 0; depth < 16; ++depth) {
    Window root = None, child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display, at, &root, &child, &rx, &ry, &wx, &wy, &mask) || child == None) break;
    at = child;
    if (readClass(display, at, out)) break;
  }
  return at;
}

}  // namespace

Window focusWindow(Display* display) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  return focus;
}

namespace {

FocusedWindow focusedWindowOf(Display* display) {
  FocusedWindow out;
  out.window = focusWindow(display);
  if (out.window == None) return out;
  const Window root = DefaultRootWindow(display);
  if (out.window == PointerRoot || out.window == root) {
    out.window = underPointer(display, out);
    return out;
  }
  for (Window at = out.window; at != None && at != root;) {
    if (readClass(display, at, out)) return out;
    Window rootReturn = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, at, &rootReturn, &parent, &children, &count)) break;
    if (children) XFree(children);
    at = parent;
  }
  return out;
}

}  // namespace

FocusedWindow focusedWindow(X11Session& session) {
  FocusedWindow out;
  // A window may go away while it is looked at: the requests about it then fail, which is no
  // error of the program's.
  session.trapErrors([&] { out = focusedWindowOf(session.display()); });
  return out;
}

}  // namespace mv::linux_platform
