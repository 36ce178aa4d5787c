#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/events.h"

namespace mv {

// The words of the program's that depend on the desktop it runs on: what a palette key is
// called there, and texts that tell the user what to do there. Each default is the program's
// own wording, which a desktop replaces where its keys, settings or files differ.
class Words {
 public:
  virtual ~Words() = default;

  // The caption of the palette key that posts `key` with `modifiers`; `caption` is the
  // program's own.
  virtual std::string keyCaption(Key /*key*/, Modifiers /*modifiers*/, std::string_view caption) const {
    return std::string(caption);
  }
  // The palette's four sticky modifiers, caption and modifiers each, in board order. Each
  // sends a modifier of its own: no two the same.
  struct Modifier {
    std::string caption;
    Modifiers modifiers;
  };
  virtual std::vector<Modifier> modifierKeys(const std::vector<Modifier>& programs) const { return programs; }

  // The HUD's text when the recognizer for the language cannot be used.
  virtual std::string speechUnavailable() const {
    return "Speech recognition unavailable \xE2\x80\x94 enable Dictation in System Settings \xE2\x80\xBA Keyboard";
  }
  // The HUD's text when no recognizer knows the language.
  virtual std::string languageNotSupported() const { return "Language not supported"; }
  // The HUD's text while the program may not watch and post input.
  virtual std::string needsInputAccess() const { return "Murmurvane needs Accessibility permission"; }
  // The menu item that shows where input access is granted.
  virtual std::string inputAccessMenuTitle() const { return "Open Accessibility settings\xE2\x80\xA6"; }
  // What heads a failure of the login item's registration on the HUD.
  virtual std::string loginItemFailure(std::string_view why) const { return "Login item: " + std::string(why); }
  // The HUD's text while the recognizer still loads its model, for a recording that waits for it.
  virtual std::string modelLoading() const { return "Loading the speech model\xE2\x80\xA6"; }
};

}  // namespace mv
