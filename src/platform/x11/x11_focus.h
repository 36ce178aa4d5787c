#pragma once

#include <X11/Xlib.h>

#include <string>

namespace mv::linux_platform {

class X11Session;

// The application that key events go to, as its window names it.
struct FocusedWindow {
  Window window = None;    // the window that has the focus (or is under the pointer)
  std::string instance;    // WM_CLASS: the instance name...
  std::string className;   // ...and the class name; both empty when no window says
};

// The window with the keyboard focus and the WM_CLASS of the nearest window at or above it that
// has one (toolkits often focus a child of the window the window manager knows). Where the focus
// follows the pointer (PointerRoot), the same for the window under the pointer.
FocusedWindow focusedWindow(X11Session& session);

// Just the focus window, for a cheap look whether it moved.
Window focusWindow(Display* display);

}  // namespace mv::linux_platform
