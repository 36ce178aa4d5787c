#pragma once

// Names of the program's panels and of the views that tools inspecting the view tree (the
// simulated platform's trace) look for. Never shown to the user.
namespace mv::view_id {
inline constexpr const char* kHUD = "hud";
inline constexpr const char* kHUDLabel = "hud.label";
inline constexpr const char* kHUDDot = "hud.dot";
inline constexpr const char* kPalette = "palette";
inline constexpr const char* kChooser = "chooser";
inline constexpr const char* kChooserRow = "chooser.row";
inline constexpr const char* kKey = "key";
}  // namespace mv::view_id
