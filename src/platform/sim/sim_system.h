#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/sounds.h"
#include "platform/status_bar.h"
#include "platform/system.h"

namespace mv::sim {

class Trace;
class SimEventTaps;

class SimSounds final : public Sounds {
 public:
  explicit SimSounds(Trace& trace) : trace_(trace) {}
  void play(std::string_view name) override;

 private:
  Trace& trace_;
};

class SimStatusItem final : public StatusItem {
 public:
  SimStatusItem(Trace& trace, bool button) : button_(button), trace_(trace) {}
  bool hasButton() const override { return button_; }
  void setImage(const std::string& symbolName, const std::string& accessibilityDescription) override;
  void setMenu(std::shared_ptr<Menu> menu) override;

  std::shared_ptr<Menu> menu;
  std::string symbol;
  std::string accessibilityDescription;

 private:
  // Fixed at construction, so hasButton gives the same answer for the item's whole life.
  const bool button_;
  Trace& trace_;
};

class SimStatusBar final : public StatusBar {
 public:
  explicit SimStatusBar(Trace& trace) : trace_(trace) {}
  std::shared_ptr<StatusItem> statusItem(double length) override;

  // Read when an item is made; changing it later does not affect existing items.
  bool itemsHaveButtons = true;
  int itemsMade = 0;
  // Shared with the program, so the item can still be inspected after the program lets go of it.
  // Making another item replaces this reference.
  std::shared_ptr<SimStatusItem> item;  // the newest

 private:
  Trace& trace_;
};

// Trust is the event taps' own flag: a tap can be made exactly when the process is trusted.
class SimPermissions final : public Permissions {
 public:
  SimPermissions(Trace& trace, SimEventTaps& taps) : trace_(trace), taps_(taps) {}
  void requestSpeechAuthorization(std::function<void()> completion) override;
  void requestMicrophoneAccess(std::function<void()> completion) override;
  bool isProcessTrusted(bool prompt) override;

 private:
  Trace& trace_;
  SimEventTaps& taps_;
};

// A successful register makes the status enabled, an unregister not registered.
class SimLoginItems final : public LoginItems {
 public:
  explicit SimLoginItems(Trace& trace) : trace_(trace) {}
  LoginItemStatus status() override { return current; }
  std::optional<std::string> registerItem() override;
  std::optional<std::string> unregisterItem() override;

  LoginItemStatus current = LoginItemStatus::kNotRegistered;
  // While set, both registering and unregistering return this text and leave current alone. Clear
  // it to let them succeed again.
  std::optional<std::string> failure;

 private:
  Trace& trace_;
};

class SimWorkspace final : public Workspace {
 public:
  explicit SimWorkspace(Trace& trace) : trace_(trace) {}
  bool openURL(std::string_view url) override;
  std::string accessibilitySettingsURL() override {
    return "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
  }

 private:
  Trace& trace_;
};

class SimApplication final : public Application {
 public:
  explicit SimApplication(Trace& trace) : trace_(trace) {}
  void terminate() override;
  // Only a flag: terminate returns to its caller, and whoever runs the simulation has to check
  // this to stop.
  bool terminated = false;

 private:
  Trace& trace_;
};

}  // namespace mv::sim
