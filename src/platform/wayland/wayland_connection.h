#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

struct wl_display;
struct wl_event_queue;
struct wl_interface;
struct wl_registry;

class QSocketNotifier;

namespace mv::linux_platform {

// The agent's own connection to the Wayland compositor, beside the X connection that XWayland
// serves: for what only the compositor offers (a virtual keyboard that reaches native windows,
// the clipboard of native windows). It is read on the main thread from the Qt event loop: a
// socket notifier on the display's file descriptor dispatches what arrives, and whatever is
// queued, and the requests made since, are dispatched and flushed before the loop sleeps.
//
// When the compositor goes away, or the connection fails, that is said once on standard error
// and every lost listener is called: users drop their objects (destroying a proxy needs no
// compositor) and the agent goes on without them. The connection then offers no globals and
// binds nothing. Main thread only.
//
// MURMURVANE_WAYLAND_HIDE, a comma-separated list of global interface names, has the
// connection treat those globals as not offered: they are missing from globals(), versionOf
// gives 0, bind and bindName give null, and the global listeners never hear of them. It shows
// the agent as a compositor without those protocols would (GNOME has no virtual keyboard and
// no data-control clipboard), for tests and for users finding out what a missing protocol
// changes. The hidden names are said once on standard error.
class WaylandConnection {
 public:
  struct Global {
    std::string interface;
    uint32_t version = 0;
  };

  // Connects to the compositor named by WAYLAND_DISPLAY (also an absolute socket path) and
  // reads its globals with one round trip. Null, with a one-line reason in `error`, when
  // WAYLAND_DISPLAY is not set or the compositor cannot be reached. Needs the QCoreApplication.
  static std::unique_ptr<WaylandConnection> open(std::string& error);

  WaylandConnection(const WaylandConnection&) = delete;
  WaylandConnection& operator=(const WaylandConnection&) = delete;
  ~WaylandConnection();

  // Null once the compositor is gone.
  wl_display* display() const { return lost_ ? nullptr : display_; }
  bool connected() const { return !lost_; }

  // The globals the compositor offers now, by registry name.
  const std::map<uint32_t, Global>& globals() const { return globals_; }
  // The highest version of `interface` offered, 0 when it is not.
  uint32_t versionOf(std::string_view interface) const;
  // Binds the first global of `interface` at the lower of `version` and the one offered: the
  // new proxy (cast it to the interface's type), null when it is not offered or the
  // compositor is gone. The caller owns the proxy and destroys it before the connection goes.
  void* bind(const wl_interface* interface, uint32_t version);
  // The same for the global of that registry name (one output of several), null when it is
  // not `interface` or not offered.
  void* bindName(uint32_t name, const wl_interface* interface, uint32_t version);

  // Sends the requests made so far and waits until the compositor has handled them, dispatching
  // what it sends meanwhile. False once the compositor is gone. For set-up steps that need an
  // answer before they go on; everything else leaves the flushing to the event loop.
  bool roundtrip();

  // The same without dispatching anything but its own answer: what arrives meanwhile waits for
  // the event loop. For a listener that must know the compositor has caught up (a key sent
  // from a pointer event's handler): a round trip there would handle the events after its own,
  // a release before the press has been dealt with. False once the compositor is gone.
  bool sync();

  // Sends the requests made so far without waiting; what does not fit the socket goes when it
  // can. The event loop flushes before it sleeps: this is for requests made in a long run,
  // which must not pile up in the connection's buffer.
  void flush();

  // Called on the main thread when the compositor goes away; return a number for remove.
  int addLostListener(std::function<void()> lost);
  void removeLostListener(int id);
  // Called for globals the compositor adds (`added` true) and removes after open().
  int addGlobalListener(std::function<void(uint32_t name, const Global& global, bool added)> listener);
  void removeGlobalListener(int id);

 private:
  WaylandConnection(wl_display* display, std::set<std::string, std::less<>> hidden);

  void readEvents();
  void dispatchQueued();
  // The compositor has gone, or the connection broke: said once, listeners told.
  void lose(std::string_view why);

  static void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
  static void onGlobalRemove(void* data, wl_registry* registry, uint32_t name);

  wl_display* display_;
  wl_registry* registry_ = nullptr;
  wl_event_queue* syncQueue_ = nullptr;  // sync()'s answers alone
  std::map<uint32_t, Global> globals_;  // without the hidden ones
  std::set<std::string, std::less<>> hidden_;
  std::unique_ptr<QSocketNotifier> readNotifier_;
  std::unique_ptr<QSocketNotifier> writeNotifier_;  // only while the socket's buffer is full
  std::map<int, std::function<void()>> lostListeners_;
  std::map<int, std::function<void(uint32_t, const Global&, bool)>> globalListeners_;
  int nextListener_ = 1;
  bool lost_ = false;
  bool opened_ = false;  // globals from the first round trip are not announced
};

}  // namespace mv::linux_platform
