/*
 * Describes a key-only device to libevdev, has uinput create it, and returns a closure that writes
 * to it; the device lasts as long as any copy of that closure.
 */
#include "platform/evdev/uinput_keyboard.h"

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>

#include <cstring>
#include <memory>

namespace mv::linux_platform {

std::function<void(uint32_t, bool)> createUinputKeyboard(std::string& error) {
  std::unique_ptr<libevdev, decltype(&libevdev_free)> description(libevdev_new(), &libevdev_free);
  libevdev_set_name(description.get(), kTypingKeyboardName);
  libevdev_enable_event_type(description.get(), EV_KEY);
  // Every key a layout puts characters on, with the modifiers: the kernel's codes below 256.
  for (unsigned code = KEY_ESC; code < 256; ++code) libevdev_enable_event_code(description.get(), EV_KEY, code, nullptr);
  libevdev_uinput* raw = nullptr;
  // In managed mode libevdev opens and closes /dev/uinput itself; failure is a negative errno,
  // hence -rc below.
  const int rc = libevdev_uinput_create_from_device(description.get(), LIBEVDEV_UINPUT_OPEN_MANAGED, &raw);
  if (rc < 0) {
    error = std::string("/dev/uinput: ") + std::strerror(-rc);
    return nullptr;
  }
  // std::function requires a copyable callable, so its copies share the device.
  std::shared_ptr<libevdev_uinput> device(raw, &libevdev_uinput_destroy);
  return [device](uint32_t code, bool down) {
    libevdev_uinput_write_event(device.get(), EV_KEY, code, down ? 1 : 0);
    // SYN_REPORT ends the frame; readers hold the key event until then.
    libevdev_uinput_write_event(device.get(), EV_SYN, SYN_REPORT, 0);
  };
}

}  // namespace mv::linux_platform
