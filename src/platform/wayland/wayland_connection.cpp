/*
 * Runs a client connection to the Wayland compositor inside Qt's event loop and tracks the globals
 * the compositor announces. Opening makes one round trip, so the table of globals is filled before
 * a caller looks up or binds anything. After that, a read notifier on the socket and a hook that
 * runs before the event loop blocks dispatch events and flush requests. A lost connection ends in
 * lose, which marks it lost, empties the table and tells the lost listeners; later binds, round
 * trips and flushes then return at once.
 */
#include "platform/wayland/wayland_connection.h"

#include <QAbstractEventDispatcher>
#include <QSocketNotifier>

#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/linux/stderr_lines.h"

namespace mv::linux_platform {

namespace {

// The interface names of MURMURVANE_WAYLAND_HIDE, said once when there are any.
std::set<std::string, std::less<>> hiddenGlobals() {
  std::set<std::string, std::less<>> hidden;
  const char* list = std::getenv("MURMURVANE_WAYLAND_HIDE");
  std::string_view rest = list ? list : "";
  // Takes one name per pass, without the spaces around it. From "wl_seat, ,wl_output" come wl_seat
  // and wl_output: the blank entry between the commas is dropped, and after the last name rest is
  // empty, which ends the loop.
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view name = rest.substr(0, comma);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!name.empty()) hidden.emplace(name);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (!hidden.empty()) {
    std::string names;
    for (const std::string& name : hidden) names += (names.empty() ? "" : ", ") + name;
    say("Wayland: MURMURVANE_WAYLAND_HIDE hides " + names + ": taken as not offered by the compositor");
  }
  return hidden;
}

}  // namespace

std::unique_ptr<WaylandConnection> WaylandConnection::open(std::string& error) {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) {
    error = "WAYLAND_DISPLAY is not set";
    return nullptr;
  }
  // With null, libwayland chooses the socket from the environment itself; name serves only the
  // error messages here.
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    error = std::string("cannot reach the Wayland compositor at ") + name + " (" + std::strerror(errno) + ")";
    return nullptr;
  }
  std::unique_ptr<WaylandConnection> connection(new WaylandConnection(display, hiddenGlobals()));
  // The constructor has only asked for the registry. The announcements arrive during this round
  // trip, so globals_ is filled when it returns.
  if (!connection->roundtrip()) {
    error = std::string("the Wayland compositor at ") + name + " closed the connection";
    return nullptr;
  }
  // Globals of the first round trip are not reported to global listeners; from here on onGlobal
  // reports each newcomer it keeps.
  connection->opened_ = true;
  return connection;
}

WaylandConnection::WaylandConnection(wl_display* display, std::set<std::string, std::less<>> hidden)
    : display_(display), hidden_(std::move(hidden)) {
  static const wl_registry_listener listener = {
      .global = &WaylandConnection::onGlobal,
      .global_remove = &WaylandConnection::onGlobalRemove,
  };
  registry_ = wl_display_get_registry(display_);
  wl_registry_add_listener(registry_, &listener, this);

  readNotifier_ = std::make_unique<QSocketNotifier>(wl_display_get_fd(display_), QSocketNotifier::Read);
  QObject::connect(readNotifier_.get(), &QSocketNotifier::activated, readNotifier_.get(), [this] { readEvents(); });
  // Events read during another's round trip, and requests made by any code since the last
  // flush, must not wait for the next event on the socket.
  if (auto* dispatcher = QAbstractEventDispatcher::instance()) {
    // readNotifier_ is the context object here as well, so resetting it also ends this connection
    // to the dispatcher, which would otherwise call into a destroyed object.
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, readNotifier_.get(), [this] {
      dispatchQueued();
      flush();
    });
  }
}

WaylandConnection::~WaylandConnection() {
  // The notifiers watch the display's descriptor, so they go before wl_display_disconnect closes
  // it. The registry proxy and the queue belong to the display and must be destroyed before it
  // too.
  readNotifier_.reset();
  writeNotifier_.reset();
  if (!lost_) flush();
  if (registry_) wl_registry_destroy(registry_);
  if (syncQueue_) wl_event_queue_destroy(syncQueue_);
  wl_display_disconnect(display_);
}

// 0 means not offered, so the result doubles as a yes or no; it is also 0 for hidden globals and
// once the connection is lost.
uint32_t WaylandConnection::versionOf(std::string_view interface) const {
  uint32_t version = 0;
  for (const auto& [name, global] : globals_) {
    if (global.interface == interface && global.version > version) version = global.version;
  }
  return version;
}

void* WaylandConnection::bind(const wl_interface* interface, uint32_t version) {
  if (lost_) return nullptr;
  for (const auto& [name, global] : globals_) {
    if (global.interface != interface->name) continue;
    // Binding above the offered version is a protocol error. Asked for 4 where the compositor
    // offers 2, this binds 2, so callers must not assume they got the version they named.
    const uint32_t bound = std::min(version, global.version);
    return wl_registry_bind(registry_, name, interface, bound);
  }
  return nullptr;
}

void* WaylandConnection::bindName(uint32_t name, const wl_interface* interface, uint32_t version) {
  if (lost_) return nullptr;
  auto it = globals_.find(name);
  // A global that has been removed, or whose name belongs to another interface, gives null instead
  // of a bad bind request.
  if (it == globals_.end() || it->second.interface != interface->name) return nullptr;
  return wl_registry_bind(registry_, name, interface, std::min(version, it->second.version));
}

bool WaylandConnection::roundtrip() {
  if (lost_) return false;
  // This dispatches the default queue while it waits, so event handlers, onGlobal among them, can
  // run before it returns.
  if (wl_display_roundtrip(display_) < 0) {
    lose(std::strerror(wl_display_get_error(display_)));
    return false;
  }
  return true;
}

bool WaylandConnection::sync() {
  if (lost_) return false;
  // Waiting on a queue of its own keeps default-queue handlers from running inside the caller.
  // Their events may be read meanwhile but stay queued until dispatchQueued runs. The queue is
  // made once and kept for later calls.
  if (!syncQueue_) syncQueue_ = wl_display_create_queue(display_);
  if (wl_display_roundtrip_queue(display_, syncQueue_) < 0) {
    lose(std::strerror(wl_display_get_error(display_)));
    return false;
  }
  return true;
}

int WaylandConnection::addLostListener(std::function<void()> lost) {
  // Both kinds of listener draw ids from the same counter, so an id is never shared between the
  // two maps.
  lostListeners_[nextListener_] = std::move(lost);
  return nextListener_++;
}

void WaylandConnection::removeLostListener(int id) { lostListeners_.erase(id); }

int WaylandConnection::addGlobalListener(std::function<void(uint32_t, const Global&, bool)> listener) {
  globalListeners_[nextListener_] = std::move(listener);
  return nextListener_++;
}

void WaylandConnection::removeGlobalListener(int id) { globalListeners_.erase(id); }

// The socket has something: read it without blocking (another reader may have taken it first,
// then there is nothing to read and prepare_read's queue is dispatched instead).
void WaylandConnection::readEvents() {
  if (lost_) return;
  // prepare_read refuses while the default queue holds events, so those are dispatched until it
  // succeeds. Once it has, the read must follow, or other readers of the display would wait for
  // it.
  while (wl_display_prepare_read(display_) != 0) {
    if (wl_display_dispatch_pending(display_) < 0) return lose(std::strerror(wl_display_get_error(display_)));
  }
  if (wl_display_read_events(display_) < 0) {
    const int error = wl_display_get_error(display_);
    return lose(error ? std::strerror(error) : "the connection closed");
  }
  // read_events only sorts events into their queues; the handlers run here.
  dispatchQueued();
  flush();
}

void WaylandConnection::dispatchQueued() {
  if (lost_) return;
  if (wl_display_dispatch_pending(display_) < 0) lose(std::strerror(wl_display_get_error(display_)));
}

// A full socket buffer (a compositor that reads slowly) keeps the rest until it can write.
void WaylandConnection::flush() {
  if (lost_) return;
  if (wl_display_flush(display_) >= 0) {
    // A socket with room is nearly always writable, so a notifier left on would keep waking the
    // event loop.
    writeNotifier_.reset();
    return;
  }
  // EAGAIN only means the socket buffer is full; the unsent requests stay in libwayland's buffer.
  if (errno != EAGAIN) return lose(std::strerror(errno));
  if (writeNotifier_) return;
  writeNotifier_ = std::make_unique<QSocketNotifier>(wl_display_get_fd(display_), QSocketNotifier::Write);
  QObject::connect(writeNotifier_.get(), &QSocketNotifier::activated, writeNotifier_.get(), [this] {
    // Not reset from inside its own signal: flush() drops it later, once the buffer is empty.
    writeNotifier_->setEnabled(false);
    if (lost_) return;
    if (wl_display_flush(display_) < 0 && errno == EAGAIN) {
      // Still full, so wait for the next time the socket can be written.
      writeNotifier_->setEnabled(true);
    } else if (errno != EAGAIN && wl_display_get_error(display_)) {
      lose(std::strerror(wl_display_get_error(display_)));
    }
  });
}

void WaylandConnection::lose(std::string_view why) {
  if (lost_) return;
  // Set before listeners are told, so a listener that calls flush or bind returns early and lose
  // cannot run twice.
  lost_ = true;
  readNotifier_->setEnabled(false);
  if (writeNotifier_) writeNotifier_->setEnabled(false);
  say(std::string("the Wayland compositor went away (") + std::string(why) +
      "); going on with XWayland alone");
  globals_.clear();
  // A listener may remove itself, or another, while it is told.
  const auto listeners = lostListeners_;
  for (const auto& [id, lost] : listeners) {
    // The loop walks a copy, so the live map is asked whether this listener is still registered;
    // one removed by an earlier listener is skipped.
    if (lostListeners_.count(id)) lost();
  }
}

void WaylandConnection::onGlobal(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version) {
  auto* self = static_cast<WaylandConnection*>(data);
  // Hidden globals are never kept, so nothing else needs to know of them: their removal finds
  // nothing either.
  if (self->hidden_.count(std::string_view(interface))) return;
  Global& global = self->globals_[name];
  global = Global{interface, version};
  if (!self->opened_) return;
  const auto listeners = self->globalListeners_;
  for (const auto& [id, listener] : listeners) listener(name, global, true);
}

void WaylandConnection::onGlobalRemove(void* data, wl_registry*, uint32_t name) {
  auto* self = static_cast<WaylandConnection*>(data);
  auto it = self->globals_.find(name);
  if (it == self->globals_.end()) return;
  // Copied because erase destroys the entry. Listeners run after it, so versionOf no longer counts
  // this global when they ask.
  const Global global = it->second;
  self->globals_.erase(it);
  const auto listeners = self->globalListeners_;
  for (const auto& [id, listener] : listeners) listener(name, global, false);
}

}  // namespace mv::linux_platform
