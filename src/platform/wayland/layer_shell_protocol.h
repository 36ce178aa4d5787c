#pragma once

#include <cstdint>

struct wl_interface;

namespace mv::wayland {

// The client side of the compositor's layer shell (wlroots compositors): a global that makes a
// wl_surface a layer surface, a surface placed by its anchors and margins on one output, in one
// of four layers above or below the windows, which the compositor never manages as a window.
// The compositor answers each commit of a changed layout with configure, which the client acks
// before its next buffer; closed says it will not show the surface any more.
const wl_interface& layerShellInterface();    // "zwlr_layer_shell_v1"
const wl_interface& layerSurfaceInterface();  // "zwlr_layer_surface_v1"
inline constexpr uint32_t kLayerShellVersion = 3;  // the highest version the agent binds

namespace layer_shell_request {
inline constexpr uint32_t kGetLayerSurface = 0;  // (new_id, object wl_surface, ?object wl_output, uint layer, string namespace)
inline constexpr uint32_t kDestroy = 1;          // since version 3
inline constexpr uint32_t kSurfaceSetSize = 0;   // (uint width, uint height)
inline constexpr uint32_t kSurfaceSetAnchor = 1;           // (uint anchor)
inline constexpr uint32_t kSurfaceSetExclusiveZone = 2;    // (int zone)
inline constexpr uint32_t kSurfaceSetMargin = 3;           // (int top, int right, int bottom, int left)
inline constexpr uint32_t kSurfaceSetKeyboardInteractivity = 4;  // (uint)
inline constexpr uint32_t kSurfaceAckConfigure = 6;        // (uint serial)
inline constexpr uint32_t kSurfaceDestroy = 7;
}  // namespace layer_shell_request

inline constexpr uint32_t kLayerOverlay = 3;
namespace layer_anchor {
inline constexpr uint32_t kTop = 1;
inline constexpr uint32_t kBottom = 2;
inline constexpr uint32_t kLeft = 4;
inline constexpr uint32_t kRight = 8;
}  // namespace layer_anchor
inline constexpr uint32_t kKeyboardInteractivityNone = 0;

}  // namespace mv::wayland
