#pragma once

#include <cstdint>

struct wl_interface;

namespace mv::wayland {

// The client side of the compositor's clipboard access for programs without a surface: a
// manager global makes a device per seat and sources; the device announces each offer of the
// selection (data_offer, then its types through the offer's events, then selection) and sets
// the selection to a source of ours, whose send event asks for its data on a file descriptor.
// Two names carry the same requests and events in the same order: the wlroots one (version 2
// adds the primary selection, which the agent does not use) and its later standard one. One
// set of tables per name, one set of opcodes and listeners for both.
struct DataControlInterfaces {
  const wl_interface* manager;
  const wl_interface* device;
  const wl_interface* source;
  const wl_interface* offer;
  uint32_t version;  // the highest version the agent binds
};

// "zwlr_data_control_manager_v1" and "ext_data_control_manager_v1".
const DataControlInterfaces& wlrDataControl();
const DataControlInterfaces& extDataControl();

// Request opcodes, the same in both.
namespace data_control_request {
inline constexpr uint32_t kManagerCreateSource = 0;  // (new_id source)
inline constexpr uint32_t kManagerGetDevice = 1;     // (new_id device, object wl_seat)
inline constexpr uint32_t kManagerDestroy = 2;
inline constexpr uint32_t kDeviceSetSelection = 0;  // (object source, nullable)
inline constexpr uint32_t kDeviceDestroy = 1;
inline constexpr uint32_t kSourceOffer = 0;  // (string mime_type)
inline constexpr uint32_t kSourceDestroy = 1;
inline constexpr uint32_t kOfferReceive = 0;  // (string mime_type, fd)
inline constexpr uint32_t kOfferDestroy = 1;
}  // namespace data_control_request

}  // namespace mv::wayland
