#include "platform/wayland/virtual_keyboard.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <wayland-client.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/linux/stderr_lines.h"
#include "platform/wayland/wayland_connection.h"

namespace mv::linux_platform {

namespace {

// The client side of the virtual keyboard protocol (zwp_virtual_keyboard_unstable_v1), version
// 1: the manager's one request, create_virtual_keyboard(seat, new id), and the keyboard's four,
// keymap(format, fd, size), key(time, key, state), modifiers(depressed, latched, locked, group)
// and destroy. Neither interface has events.
extern const wl_interface kKeyboardInterface;

const wl_interface* const kCreateTypes[] = {&wl_seat_interface, &kKeyboardInterface};
const wl_interface* const kNoTypes[] = {nullptr, nullptr, nullptr, nullptr};

const wl_message kManagerRequests[] = {
    {"create_virtual_keyboard", "on", const_cast<const wl_interface**>(kCreateTypes)},
};
const wl_message kKeyboardRequests[] = {
    {"keymap", "uhu", const_cast<const wl_interface**>(kNoTypes)},
    {"key", "uuu", const_cast<const wl_interface**>(kNoTypes)},
    {"modifiers", "uuuu", const_cast<const wl_interface**>(kNoTypes)},
    {"destroy", "", const_cast<const wl_interface**>(kNoTypes)},
};

const wl_interface kManagerInterface = {"zwp_virtual_keyboard_manager_v1", 1, 1, kManagerRequests, 0, nullptr};
const wl_interface kKeyboardInterface = {"zwp_virtual_keyboard_v1", 1, 4, kKeyboardRequests, 0, nullptr};

enum KeyboardRequest : uint32_t { kKeymap = 0, kKey = 1, kModifiers = 2, kDestroy = 3 };
constexpr uint32_t kKeymapXkbV1 = 1;  // wl_keyboard's keymap format xkb_v1

// Key times in milliseconds of the monotonic clock, as the compositor's own devices give them.
uint32_t nowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

class WaylandVirtualKeyboard final : public VirtualKeyboard {
 public:
  WaylandVirtualKeyboard(WaylandConnection& connection, wl_proxy* manager, wl_proxy* seat, wl_proxy* keyboard)
      : connection_(connection), manager_(manager), seat_(seat), keyboard_(keyboard) {
    lostListener_ = connection_.addLostListener([this] { drop(); });
  }
  WaylandVirtualKeyboard(const WaylandVirtualKeyboard&) = delete;
  WaylandVirtualKeyboard& operator=(const WaylandVirtualKeyboard&) = delete;
  ~WaylandVirtualKeyboard() override {
    connection_.removeLostListener(lostListener_);
    if (keyboard_ && connection_.connected()) {
      // The keys sent are handled before the keyboard goes: a compositor that sees the
      // agent's connection close may drop what it has not read yet.
      connection_.roundtrip();
      wl_proxy_marshal_flags(keyboard_, kDestroy, nullptr, wl_proxy_get_version(keyboard_), WL_MARSHAL_FLAG_DESTROY);
      keyboard_ = nullptr;
    }
    drop();
  }

  bool setKeymap(const std::string& text) override {
    if (!keyboard_) return false;
    const int fd = memfd_create("murmurvane-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return failKeymap(std::strerror(errno));
    // The size sent counts the text's terminating NUL, as the keymap format wants.
    const size_t size = text.size() + 1;
    if (write(fd, text.c_str(), size) != static_cast<ssize_t>(size)) {
      const int error = errno;
      close(fd);
      return failKeymap(std::strerror(error));
    }
    // The compositor maps it and hands it on to every client: nobody may change it under them.
    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    wl_proxy_marshal_flags(keyboard_, kKeymap, nullptr, wl_proxy_get_version(keyboard_), 0, kKeymapXkbV1, fd,
                           static_cast<uint32_t>(size));
    close(fd);  // libwayland sends a duplicate
    return true;
  }

  void key(uint32_t code, bool down) override {
    if (!keyboard_) return;
    wl_proxy_marshal_flags(keyboard_, kKey, nullptr, wl_proxy_get_version(keyboard_), 0, nowMs(), code,
                           down ? 1u : 0u);
  }

  void setModifiers(uint32_t depressed) override {
    if (!keyboard_) return;
    wl_proxy_marshal_flags(keyboard_, kModifiers, nullptr, wl_proxy_get_version(keyboard_), 0, depressed, 0u, 0u,
                           0u);
  }

  bool usable() const override { return keyboard_ != nullptr; }
  void flush() override { connection_.flush(); }

 private:
  bool failKeymap(const char* why) {
    say(std::string("cannot hand the compositor a keymap (") + why + "); the text is typed with the keymap before");
    return false;
  }

  // Destroying proxies is the client's own business: it needs no compositor.
  void drop() {
    if (keyboard_) wl_proxy_destroy(keyboard_);
    if (seat_) wl_proxy_destroy(seat_);
    if (manager_) wl_proxy_destroy(manager_);
    keyboard_ = seat_ = manager_ = nullptr;
  }

  WaylandConnection& connection_;
  wl_proxy* manager_;
  wl_proxy* seat_;
  wl_proxy* keyboard_;
  int lostListener_ = 0;
};

}  // namespace

std::unique_ptr<VirtualKeyboard> VirtualKeyboard::create(WaylandConnection& connection, std::string& error) {
  if (!connection.versionOf(kManagerInterface.name)) {
    error = "the compositor offers no virtual keyboard (zwp_virtual_keyboard_manager_v1)";
    return nullptr;
  }
  auto* seat = static_cast<wl_proxy*>(connection.bind(&wl_seat_interface, 1));
  if (!seat) {
    error = "the compositor has no seat";
    return nullptr;
  }
  auto* manager = static_cast<wl_proxy*>(connection.bind(&kManagerInterface, 1));
  auto* keyboard = manager ? wl_proxy_marshal_flags(manager, 0, &kKeyboardInterface, 1, 0, seat, nullptr) : nullptr;
  // A compositor that refuses the agent (its protocol's "unauthorized" error) ends the
  // connection: the round trip says so.
  if (!keyboard || !connection.roundtrip()) {
    for (wl_proxy* proxy : {keyboard, manager, seat}) {
      if (proxy) wl_proxy_destroy(proxy);
    }
    error = "the compositor refused a virtual keyboard";
    return nullptr;
  }
  return std::make_unique<WaylandVirtualKeyboard>(connection, manager, seat, keyboard);
}

}  // namespace mv::linux_platform
