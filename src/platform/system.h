#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mv {

// The grants the program asks for at start.
class Permissions {
 public:
  virtual ~Permissions() = default;
  // The completions may run on any thread; the program ignores the answers.
  virtual void requestSpeechAuthorization(std::function<void()> completion) = 0;
  virtual void requestMicrophoneAccess(std::function<void()> completion) = 0;
  // Whether the process may watch and post input events. With `prompt`, the system may ask the
  // user to grant it.
  virtual bool isProcessTrusted(bool prompt) = 0;
};

enum class LoginItemStatus { kNotRegistered = 0, kEnabled = 1, kRequiresApproval = 2, kNotFound = 3 };

class LoginItems {
 public:
  virtual ~LoginItems() = default;
  virtual LoginItemStatus status() = 0;
  // Each returns the system's description of a failure, nothing on success.
  virtual std::optional<std::string> registerItem() = 0;
  virtual std::optional<std::string> unregisterItem() = 0;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Opens a URL with the system's handler; false when it cannot.
  virtual bool openURL(std::string_view url) = 0;
  // Where the user grants the program input access: the system's settings pane, or a page that
  // explains it where the system has none.
  virtual std::string accessibilitySettingsURL() = 0;
};

class Application {
 public:
  virtual ~Application() = default;
  // Ends the program after the current callback.
  virtual void terminate() = 0;
};

}  // namespace mv
