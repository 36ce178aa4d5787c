/*
 * Decides whether the X display can be used for input by opening a connection of its own, asking
 * the server about two extensions and closing the connection again on return. The speech and
 * microphone requests touch no display and run their callback before they return. Callers get the
 * class only through the factory at the end, as a Permissions.
 */
#include "platform/x11/xinput_permissions.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace mv::desktop {

namespace {

// unique_ptr skips its deleter when it holds null, so a failed XOpenDisplay never reaches
// XCloseDisplay.
struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayRef = std::unique_ptr<Display, DisplayCloser>;

bool hasXInput22(Display* display) {
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return false;
  int major = 2, minor = 2;
  // The server answers with the highest version it supports up to the one asked for.
  if (XIQueryVersion(display, &major, &minor) != Success) return false;
  // An answer of 2.1 fails here, while 2.2 passes.
  return major > 2 || (major == 2 && minor >= 2);
}

bool hasXTest(Display* display) {
  int event = 0, error = 0, major = 0, minor = 0;
  return XTestQueryExtension(display, &event, &error, &major, &minor) == True;
}

class XInputPermissions final : public Permissions {
 public:
  explicit XInputPermissions(std::string displayName) : displayName_(std::move(displayName)) {}

  void requestSpeechAuthorization(std::function<void()> completion) override {
    if (completion) completion();
  }
  void requestMicrophoneAccess(std::function<void()> completion) override {
    if (completion) completion();
  }
  // There is nothing to prompt for on X11.
  bool isProcessTrusted(bool) override {
    DisplayRef display(XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str()));
    // The null test must come first: && stops there, so neither query is handed a null display.
    return display && hasXInput22(display.get()) && hasXTest(display.get());
  }

 private:
  std::string displayName_;
};

}  // namespace

std::unique_ptr<Permissions> makeXInputPermissions(std::string displayName) {
  return std::make_unique<XInputPermissions>(std::move(displayName));
}

}  // namespace mv::desktop
