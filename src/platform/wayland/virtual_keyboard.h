#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace mv::linux_platform {

class WaylandConnection;

// A keyboard of the agent's own on the compositor's seat, through the virtual keyboard
// protocol (zwp_virtual_keyboard_manager_v1, which wlroots compositors such as sway offer):
// its keys reach native Wayland windows and XWayland's alike, with the keymap it sends.
// Requests go out in order, with flush() or the event loop's next flush. Once the compositor is gone,
// everything is a no-op. Main thread only.
class VirtualKeyboard {
 public:
  // Null, with `error` saying why, when the compositor offers no virtual keyboard manager or
  // no seat. The connection must outlive the keyboard.
  static std::unique_ptr<VirtualKeyboard> create(WaylandConnection& connection, std::string& error);

  virtual ~VirtualKeyboard() = default;

  // Sends a keymap in XKB's text form; keys sent after it follow it. False when it could not be
  // put in shared memory (then the keymap before it stays).
  virtual bool setKeymap(const std::string& text) = 0;
  // A kernel key code (XKB's minus 8) goes down or up.
  virtual void key(uint32_t code, bool down) = 0;
  // The modifiers held from now on, as the keymap's modifier bits.
  virtual void setModifiers(uint32_t depressed) = 0;
  // False once the compositor is gone, or refused the keyboard.
  virtual bool usable() const = 0;
  // Sends what was asked so far (WaylandConnection::flush).
  virtual void flush() = 0;
};

}  // namespace mv::linux_platform
