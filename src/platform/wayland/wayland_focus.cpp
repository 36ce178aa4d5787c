#include "platform/wayland/wayland_focus.h"

#include <cctype>
#include <string_view>
#include <utility>

#include "platform/linux/stderr_lines.h"
#include "platform/wayland/foreign_toplevels.h"

namespace mv::linux_platform {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

class FocusPoster final : public WaylandFocusPoster {
 public:
  FocusPoster(EventPoster& other, ForeignToplevels* toplevels, std::function<FocusedWindow()> xFocus)
      : WaylandFocusPoster(other), toplevels_(toplevels), xFocus_(std::move(xFocus)) {}
  FocusPoster(const FocusPoster&) = delete;
  FocusPoster& operator=(const FocusPoster&) = delete;
  ~FocusPoster() override {
    if (toplevels_) toplevels_->watchActivated(nullptr);
  }


  const ApplicationKeys* focusedKeys() override {
    const FocusedWindow x = xFocus_ ? xFocus_() : FocusedWindow{};
    return focusedApplicationKeys(x, toplevels_ ? toplevels_->activatedAppId() : std::nullopt);
  }

  // Where the compositor names no window, a native one (XWayland's focus is then None) is of an
  // application nobody knows: a terminal among them would read the paste key as a control
  // character and the text would be lost, so text is typed into it.
  bool prefersTypedText() override {
    const FocusedWindow x = xFocus_ ? xFocus_() : FocusedWindow{};
    if (!toplevels_ && x.instance.empty() && x.className.empty()) {
      if (!saidUnknown_) {
        saidUnknown_ = true;
        say("paste: the compositor does not say which native window has the keyboard (it offers no "
            "zwlr_foreign_toplevel_manager_v1): text is typed into native windows");
      }
      return true;
    }
    const ApplicationKeys* keys = focusedApplicationKeys(x, toplevels_ ? toplevels_->activatedAppId() : std::nullopt);
    return keys && pastesOnlyPrimary(*keys);
  }

  bool takesKeyStroke(Key key, Modifiers modifiers) override {
    return translateKeyStroke(key, modifiers, focusedKeys()).has_value();
  }

  // The X server's focus moves between XWayland's windows; the compositor's activated window
  // between all of them.
  void watchFocus(std::function<void()> changed) override {
    if (toplevels_) toplevels_->watchActivated(changed);
    other_.watchFocus(std::move(changed));
  }

 private:
  ForeignToplevels* toplevels_;
  std::function<FocusedWindow()> xFocus_;
  bool saidUnknown_ = false;
};

}  // namespace

const ApplicationKeys* focusedApplicationKeys(const FocusedWindow& xFocus,
                                              const std::optional<std::string>& activatedAppId) {
  const ApplicationKeys* xKeys = applicationKeysFor(xFocus.instance, xFocus.className);
  if (!activatedAppId) return xKeys;
  // XWayland's focus is None, or the root with no X window under the pointer: a native window.
  if (xFocus.instance.empty() && xFocus.className.empty()) return applicationKeysForAppId(*activatedAppId);
  // A window without an id cannot be told from the X focus: that counts, as it did before the
  // compositor listed its windows.
  if (activatedAppId->empty()) return xKeys;
  if (sameName(*activatedAppId, xFocus.className) || sameName(*activatedAppId, xFocus.instance)) return xKeys;
  return applicationKeysForAppId(*activatedAppId);
}

std::unique_ptr<WaylandFocusPoster> createWaylandFocusPoster(EventPoster& other, ForeignToplevels* toplevels,
                                                             std::function<FocusedWindow()> xFocus) {
  return std::make_unique<FocusPoster>(other, toplevels, std::move(xFocus));
}

}  // namespace mv::linux_platform
