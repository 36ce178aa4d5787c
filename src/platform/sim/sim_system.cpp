/*
 * Stands in for sounds, the status bar, permissions, login items, the workspace and the
 * application by writing trace lines and updating plain fields. Nothing here reaches the real
 * system, and the outcomes come from fields that can be set beforehand, such as the login failure
 * or the taps' trust flag.
 */
#include "platform/sim/sim_system.h"

#include "platform/sim/sim_services.h"
#include "platform/sim/trace.h"

namespace mv::sim {

void SimSounds::play(std::string_view name) { trace_.line("sound " + std::string(name)); }

void SimStatusItem::setImage(const std::string& symbolName, const std::string& description) {
  // Without a button the call leaves no mark: neither the fields nor the trace change. setMenu has
  // no such condition.
  if (!button_) return;
  symbol = symbolName;
  accessibilityDescription = description;
  trace_.line("icon " + symbolName);
}

void SimStatusItem::setMenu(std::shared_ptr<Menu> newMenu) {
  menu = std::move(newMenu);
  trace_.line("menu built");
}

std::shared_ptr<StatusItem> SimStatusBar::statusItem(double) {
  ++itemsMade;
  item = std::make_shared<SimStatusItem>(trace_, itemsHaveButtons);
  return item;
}

void SimPermissions::requestSpeechAuthorization(std::function<void()> completion) {
  trace_.line("permission speech");
  // Runs before the request returns, so the caller must be ready for its completion to be called
  // from inside its own call. An empty completion is allowed.
  if (completion) completion();
}

void SimPermissions::requestMicrophoneAccess(std::function<void()> completion) {
  trace_.line("permission microphone");
  if (completion) completion();
}

bool SimPermissions::isProcessTrusted(bool prompt) {
  trace_.line(std::string("permission accessibility prompt=") + Trace::boolean(prompt));
  return taps_.trusted;
}

std::optional<std::string> SimLoginItems::registerItem() {
  trace_.line("login register");
  // The attempt is already in the trace by now; a failure leaves the current status as it was.
  if (failure) return failure;
  current = LoginItemStatus::kEnabled;
  return std::nullopt;
}

std::optional<std::string> SimLoginItems::unregisterItem() {
  trace_.line("login unregister");
  if (failure) return failure;
  current = LoginItemStatus::kNotRegistered;
  return std::nullopt;
}

bool SimWorkspace::openURL(std::string_view url) {
  trace_.line("open-url " + Trace::quote(url));
  return true;
}

void SimApplication::terminate() {
  trace_.line("quit");
  terminated = true;
}

}  // namespace mv::sim
