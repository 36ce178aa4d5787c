#include "platform/wayland/layer_shell_protocol.h"

#include <wayland-client-core.h>
#include <wayland-client-protocol.h>

// Interface tables written from the requests and events the protocol documents. A message's
// types list one entry per argument: the interface of an object or new_id argument, null for
// the others. get_popup's argument is an xdg_popup, which the agent never makes: its entry
// stays null.
namespace mv::wayland {

namespace {

struct Tables {
  wl_interface shell;
  wl_interface surface;

  const wl_interface* getSurfaceTypes[5];
  const wl_interface* noTypes[4] = {nullptr, nullptr, nullptr, nullptr};

  wl_message shellRequests[2];
  wl_message surfaceRequests[9];
  wl_message surfaceEvents[2];

  Tables() : getSurfaceTypes{&surface, &wl_surface_interface, &wl_output_interface, nullptr, nullptr} {
    shellRequests[0] = {"get_layer_surface", "no?ous", getSurfaceTypes};
    shellRequests[1] = {"destroy", "3", noTypes};
    surfaceRequests[0] = {"set_size", "uu", noTypes};
    surfaceRequests[1] = {"set_anchor", "u", noTypes};
    surfaceRequests[2] = {"set_exclusive_zone", "i", noTypes};
    surfaceRequests[3] = {"set_margin", "iiii", noTypes};
    surfaceRequests[4] = {"set_keyboard_interactivity", "u", noTypes};
    surfaceRequests[5] = {"get_popup", "o", noTypes};
    surfaceRequests[6] = {"ack_configure", "u", noTypes};
    surfaceRequests[7] = {"destroy", "", noTypes};
    surfaceRequests[8] = {"set_layer", "2u", noTypes};
    surfaceEvents[0] = {"configure", "uuu", noTypes};
    surfaceEvents[1] = {"closed", "", noTypes};
    shell = {"zwlr_layer_shell_v1", static_cast<int>(kLayerShellVersion), 2, shellRequests, 0, nullptr};
    surface = {"zwlr_layer_surface_v1", static_cast<int>(kLayerShellVersion), 9, surfaceRequests, 2, surfaceEvents};
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

const wl_interface& layerShellInterface() { return tables().shell; }
const wl_interface& layerSurfaceInterface() { return tables().surface; }

}  // namespace mv::wayland
