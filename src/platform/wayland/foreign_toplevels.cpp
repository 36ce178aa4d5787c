#include "platform/wayland/foreign_toplevels.h"

#include <wayland-client.h>

#include <cstring>
#include <map>
#include <utility>

#include "platform/wayland/wayland_connection.h"

namespace mv::linux_platform {

namespace {

// The client side of the window list (zwlr_foreign_toplevel_management_unstable_v1), version 3,
// written from the requests and events the protocol documents; one types entry per argument.
// The manager: request stop; events toplevel(new id handle) and finished. A handle: requests
// set_maximized, unset_maximized, set_minimized, unset_minimized, activate(seat), close,
// set_rectangle(surface, x, y, width, height), destroy, and since version 2 set_fullscreen(output,
// nullable) and unset_fullscreen; events title(string), app_id(string), output_enter(output),
// output_leave(output), state(array), done, closed, and since version 3 parent(handle, nullable).
// The agent only reads: of the requests it sends stop and destroy.
extern const wl_interface kHandleInterface;

const wl_interface* const kNoTypes[] = {nullptr, nullptr, nullptr, nullptr, nullptr};
const wl_interface* const kHandleType[] = {&kHandleInterface};
const wl_interface* const kSeatType[] = {&wl_seat_interface};
const wl_interface* const kOutputType[] = {&wl_output_interface};
const wl_interface* const kRectangleTypes[] = {&wl_surface_interface, nullptr, nullptr, nullptr, nullptr};

const wl_interface** types(const wl_interface* const* list) { return const_cast<const wl_interface**>(list); }

const wl_message kManagerRequests[] = {
    {"stop", "", types(kNoTypes)},
};
const wl_message kManagerEvents[] = {
    {"toplevel", "n", types(kHandleType)},
    {"finished", "", types(kNoTypes)},
};
const wl_message kHandleRequests[] = {
    {"set_maximized", "", types(kNoTypes)},
    {"unset_maximized", "", types(kNoTypes)},
    {"set_minimized", "", types(kNoTypes)},
    {"unset_minimized", "", types(kNoTypes)},
    {"activate", "o", types(kSeatType)},
    {"close", "", types(kNoTypes)},
    {"set_rectangle", "oiiii", types(kRectangleTypes)},
    {"destroy", "", types(kNoTypes)},
    {"set_fullscreen", "2?o", types(kOutputType)},
    {"unset_fullscreen", "2", types(kNoTypes)},
};
const wl_message kHandleEvents[] = {
    {"title", "s", types(kNoTypes)},
    {"app_id", "s", types(kNoTypes)},
    {"output_enter", "o", types(kOutputType)},
    {"output_leave", "o", types(kOutputType)},
    {"state", "a", types(kNoTypes)},
    {"done", "", types(kNoTypes)},
    {"closed", "", types(kNoTypes)},
    {"parent", "3?o", types(kHandleType)},
};

const wl_interface kManagerInterface = {"zwlr_foreign_toplevel_manager_v1", 3, 1, kManagerRequests, 2, kManagerEvents};
const wl_interface kHandleInterface = {"zwlr_foreign_toplevel_handle_v1", 3, 10, kHandleRequests, 8, kHandleEvents};

constexpr uint32_t kManagerStop = 0;
constexpr uint32_t kHandleDestroy = 7;
constexpr uint32_t kStateActivated = 2;  // in a state array: maximized 0, minimized 1, activated 2, fullscreen 3

// Listener layouts, one entry per event in the tables' order.
struct ManagerListener {
  void (*toplevel)(void*, wl_proxy*, wl_proxy*);
  void (*finished)(void*, wl_proxy*);
};
struct HandleListener {
  void (*title)(void*, wl_proxy*, const char*);
  void (*appId)(void*, wl_proxy*, const char*);
  void (*outputEnter)(void*, wl_proxy*, wl_proxy*);
  void (*outputLeave)(void*, wl_proxy*, wl_proxy*);
  void (*state)(void*, wl_proxy*, wl_array*);
  void (*done)(void*, wl_proxy*);
  void (*closed)(void*, wl_proxy*);
  void (*parent)(void*, wl_proxy*, wl_proxy*);
};

class WlrForeignToplevels final : public ForeignToplevels {
 public:
  WlrForeignToplevels(WaylandConnection& connection, wl_proxy* manager) : connection_(connection), manager_(manager) {
    static const ManagerListener kManager = {&onToplevel, &onFinished};
    wl_proxy_add_listener(manager_, reinterpret_cast<void (**)(void)>(const_cast<ManagerListener*>(&kManager)), this);
    lostListener_ = connection_.addLostListener([this] { drop(); });
  }
  WlrForeignToplevels(const WlrForeignToplevels&) = delete;
  WlrForeignToplevels& operator=(const WlrForeignToplevels&) = delete;
  ~WlrForeignToplevels() override {
    connection_.removeLostListener(lostListener_);
    changed_ = nullptr;
    if (connection_.connected()) {
      for (auto& [handle, window] : windows_) {
        wl_proxy_marshal_flags(handle, kHandleDestroy, nullptr, wl_proxy_get_version(handle), WL_MARSHAL_FLAG_DESTROY);
      }
      windows_.clear();
      if (manager_) wl_proxy_marshal_flags(manager_, kManagerStop, nullptr, wl_proxy_get_version(manager_), 0);
    }
    drop();
  }

  std::optional<std::string> activatedAppId() const override {
    if (!activated_) return std::nullopt;
    auto it = windows_.find(activated_);
    if (it == windows_.end()) return std::nullopt;
    return it->second.appId;
  }

  void watchActivated(std::function<void()> changed) override { changed_ = std::move(changed); }

 private:
  // What the compositor has said of a window, and what it is saying until its done event.
  struct Toplevel {
    std::string appId;
    std::string pendingAppId;
    bool pendingActivated = false;
  };

  static WlrForeignToplevels& self(void* data) { return *static_cast<WlrForeignToplevels*>(data); }

  static void onToplevel(void* data, wl_proxy*, wl_proxy* handle) {
    static const HandleListener kHandle = {&onTitle, &onAppId, &onOutput, &onOutput,
                                           &onState, &onDone,  &onClosed, &onParent};
    wl_proxy_add_listener(handle, reinterpret_cast<void (**)(void)>(const_cast<HandleListener*>(&kHandle)), data);
    self(data).windows_.emplace(handle, Toplevel{});
  }

  // The compositor ends the list (it was stopped, or is going): its windows stay until each is
  // closed, but no new one will come.
  static void onFinished(void* data, wl_proxy* manager) {
    WlrForeignToplevels& me = self(data);
    wl_proxy_destroy(manager);
    if (me.manager_ == manager) me.manager_ = nullptr;
  }

  static void onTitle(void*, wl_proxy*, const char*) {}
  static void onOutput(void*, wl_proxy*, wl_proxy*) {}
  static void onParent(void*, wl_proxy*, wl_proxy*) {}

  static void onAppId(void* data, wl_proxy* handle, const char* appId) {
    if (Toplevel* window = self(data).find(handle)) window->pendingAppId = appId ? appId : "";
  }

  static void onState(void* data, wl_proxy* handle, wl_array* state) {
    Toplevel* window = self(data).find(handle);
    if (!window) return;
    window->pendingActivated = false;
    const size_t count = state ? state->size / sizeof(uint32_t) : 0;
    for (size_t i = 0; i < count; ++i) {
      uint32_t value = 0;
      std::memcpy(&value, static_cast<const char*>(state->data) + i * sizeof(uint32_t), sizeof value);
      if (value == kStateActivated) window->pendingActivated = true;
    }
  }

  static void onDone(void* data, wl_proxy* handle) {
    WlrForeignToplevels& me = self(data);
    Toplevel* window = me.find(handle);
    if (!window) return;
    const std::optional<std::string> before = me.activatedAppId();
    wl_proxy* activatedBefore = me.activated_;
    window->appId = window->pendingAppId;
    if (window->pendingActivated) {
      me.activated_ = handle;
    } else if (me.activated_ == handle) {
      me.activated_ = nullptr;
    }
    if (me.activated_ != activatedBefore || me.activatedAppId() != before) me.notify();
  }

  static void onClosed(void* data, wl_proxy* handle) {
    WlrForeignToplevels& me = self(data);
    me.windows_.erase(handle);
    wl_proxy_marshal_flags(handle, kHandleDestroy, nullptr, wl_proxy_get_version(handle), WL_MARSHAL_FLAG_DESTROY);
    if (me.activated_ == handle) {
      me.activated_ = nullptr;
      me.notify();
    }
  }

  Toplevel* find(wl_proxy* handle) {
    auto it = windows_.find(handle);
    return it == windows_.end() ? nullptr : &it->second;
  }

  void notify() {
    if (changed_) changed_();
  }

  // Destroying proxies is the client's own business: it needs no compositor.
  void drop() {
    const bool hadActivated = activated_ != nullptr;
    for (auto& [handle, window] : windows_) wl_proxy_destroy(handle);
    windows_.clear();
    if (manager_) wl_proxy_destroy(manager_);
    manager_ = nullptr;
    activated_ = nullptr;
    if (hadActivated) notify();
  }

  WaylandConnection& connection_;
  wl_proxy* manager_;
  std::map<wl_proxy*, Toplevel> windows_;
  wl_proxy* activated_ = nullptr;
  std::function<void()> changed_;
  int lostListener_ = 0;
};

}  // namespace

std::unique_ptr<ForeignToplevels> ForeignToplevels::create(WaylandConnection& connection, std::string& error) {
  if (!connection.versionOf(kManagerInterface.name)) {
    error = "the compositor does not list its windows (zwlr_foreign_toplevel_manager_v1)";
    return nullptr;
  }
  auto* manager = static_cast<wl_proxy*>(connection.bind(&kManagerInterface, 3));
  if (!manager) {
    error = "the compositor's window list cannot be had";
    return nullptr;
  }
  auto toplevels = std::make_unique<WlrForeignToplevels>(connection, manager);
  // The windows there are now, and which one is activated, come in answer to the binding.
  connection.roundtrip();
  return toplevels;
}

}  // namespace mv::linux_platform
