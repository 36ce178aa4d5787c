#include "platform/wayland/data_control_protocol.h"

#include <wayland-client-core.h>
#include <wayland-client-protocol.h>

// Interface tables written from the requests and events the protocols document. A message's
// types list one entry per argument: the interface of an object or new_id argument, null for
// the others.
namespace mv::wayland {

namespace {

// The interfaces of one name, filled in below so that messages can point at each other.
struct Tables {
  wl_interface manager;
  wl_interface device;
  wl_interface source;
  wl_interface offer;

  const wl_interface* sourceType[1];
  const wl_interface* deviceTypes[2];
  const wl_interface* offerType[1];
  const wl_interface* noTypes[2] = {nullptr, nullptr};

  wl_message managerRequests[3];
  wl_message deviceRequests[3];
  wl_message deviceEvents[4];
  wl_message sourceRequests[2];
  wl_message sourceEvents[2];
  wl_message offerRequests[2];
  wl_message offerEvents[1];

  Tables(const char* manager, const char* device, const char* source, const char* offer, int version)
      : sourceType{&this->source}, deviceTypes{&this->device, &wl_seat_interface}, offerType{&this->offer} {
    // Version-2 messages of the wlroots name say so in their signature; the standard name has
    // them from version 1.
    const bool v2 = version >= 2;
    managerRequests[0] = {"create_data_source", "n", sourceType};
    managerRequests[1] = {"get_data_device", "no", deviceTypes};
    managerRequests[2] = {"destroy", "", noTypes};
    deviceRequests[0] = {"set_selection", "?o", sourceType};
    deviceRequests[1] = {"destroy", "", noTypes};
    deviceRequests[2] = {"set_primary_selection", v2 ? "2?o" : "?o", sourceType};
    deviceEvents[0] = {"data_offer", "n", offerType};
    deviceEvents[1] = {"selection", "?o", offerType};
    deviceEvents[2] = {"finished", "", noTypes};
    deviceEvents[3] = {"primary_selection", v2 ? "2?o" : "?o", offerType};
    sourceRequests[0] = {"offer", "s", noTypes};
    sourceRequests[1] = {"destroy", "", noTypes};
    sourceEvents[0] = {"send", "sh", noTypes};
    sourceEvents[1] = {"cancelled", "", noTypes};
    offerRequests[0] = {"receive", "sh", noTypes};
    offerRequests[1] = {"destroy", "", noTypes};
    offerEvents[0] = {"offer", "s", noTypes};
    this->manager = {manager, version, 3, managerRequests, 0, nullptr};
    this->device = {device, version, 3, deviceRequests, 4, deviceEvents};
    this->source = {source, version, 2, sourceRequests, 2, sourceEvents};
    this->offer = {offer, version, 2, offerRequests, 1, offerEvents};
  }
};

}  // namespace

const DataControlInterfaces& wlrDataControl() {
  static const Tables tables("zwlr_data_control_manager_v1", "zwlr_data_control_device_v1",
                             "zwlr_data_control_source_v1", "zwlr_data_control_offer_v1", 2);
  // The agent needs the CLIPBOARD only: version 1 keeps the primary selection's offers away.
  static const DataControlInterfaces out{&tables.manager, &tables.device, &tables.source, &tables.offer, 1};
  return out;
}

const DataControlInterfaces& extDataControl() {
  static const Tables tables("ext_data_control_manager_v1", "ext_data_control_device_v1",
                             "ext_data_control_source_v1", "ext_data_control_offer_v1", 1);
  static const DataControlInterfaces out{&tables.manager, &tables.device, &tables.source, &tables.offer, 1};
  return out;
}

}  // namespace mv::wayland
