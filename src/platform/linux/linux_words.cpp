#include "platform/linux/linux_words.h"

#include <algorithm>
#include <array>

#include "platform/events.h"

namespace mv::desktop {

namespace {

constexpr Modifiers kShift = Modifier::kShift;
constexpr Modifiers kCtrl = Modifier::kCtrl;
constexpr Modifiers kAlt = Modifier::kAlt;
constexpr Modifiers kSuper = Modifier::kSuper;
constexpr Modifiers kCommand = Modifier::kCommand;

struct Caption {
  Key key;
  Modifiers modifiers;
  const char* caption;
};

// The palette's keys whose caption differs here: named after the key they send, short enough
// for the key at any scale.
constexpr std::array<Caption, 7> kCaptions{{
    {Key::kBackspace, {}, "\xE2\x8C\xAB Bksp"},
    {Key::kBackspace, kAlt, "\xE2\x8C\xAB Word"},  // Control+BackSpace: the word before the cursor
    {Key::kDelete, {}, "Del"},
    {Key::kLeft, kCommand, "Home"},
    {Key::kRight, kCommand, "End"},
    {Key::kTab, kCommand, "Alt+Tab"},
    {Key::kSpace, kCommand, "Launcher"},  // Super, which opens the desktop's launcher
}};

class LinuxWords final : public Words {
 public:
  std::string keyCaption(Key key, Modifiers modifiers, std::string_view caption) const override {
    auto it = std::find_if(kCaptions.begin(), kCaptions.end(),
                           [&](const Caption& c) { return c.key == key && c.modifiers == modifiers; });
    return it != kCaptions.end() ? it->caption : std::string(caption);
  }

  // Shift, Ctrl, Alt and Super, where the program's own four would send Control twice
  // (Command is Control here).
  std::vector<Modifier> modifierKeys(const std::vector<Modifier>&) const override {
    return {{"\xE2\x87\xA7 Shift", kShift}, {"Ctrl", kCtrl}, {"Alt", kAlt}, {"Super", kSuper}};
  }

  std::string speechUnavailable() const override { return "Speech model damaged (docs/dictation.md)"; }
  std::string languageNotSupported() const override { return "No speech model for this language"; }
  std::string needsInputAccess() const override { return "No input access: needs XInput 2.2 and XTEST"; }
  std::string inputAccessMenuTitle() const override { return "Input access help\xE2\x80\xA6"; }
  std::string loginItemFailure(std::string_view why) const override { return "Autostart: " + std::string(why); }
  std::string modelLoading() const override { return "Loading the speech model\xE2\x80\xA6"; }
};

}  // namespace

const Words& linuxWords() {
  static const LinuxWords kWords;
  return kWords;
}

}  // namespace mv::desktop
