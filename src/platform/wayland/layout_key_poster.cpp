#include "platform/wayland/layout_key_poster.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/stderr_lines.h"

namespace mv::linux_platform {

namespace {

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

class LayoutKeyPoster final : public EventPoster {
 public:
  LayoutKeyPoster(std::function<void(uint32_t, bool)> key, std::unique_ptr<LayoutKeys> layout, LayoutName name,
                  EventPoster& other, std::function<const ApplicationKeys*()> focusedKeys,
                  std::function<bool()> textToPrimary)
      : key_(std::move(key)),
        layout_(std::move(layout)),
        name_(std::move(name)),
        other_(other),
        focusedKeys_(std::move(focusedKeys)),
        textToPrimary_(std::move(textToPrimary)) {}

  std::optional<EventSource> createSource(SourceState state) override { return other_.createSource(state); }
  std::optional<Event> createMouseEvent(const EventSource* source, EventKind kind, Point location,
                                        Button button) override {
    return other_.createMouseEvent(source, kind, location, button);
  }
  std::optional<Event> createKeyboardEvent(const EventSource* source, std::optional<Key> key, bool keyDown) override {
    return other_.createKeyboardEvent(source, key, keyDown);
  }
  std::optional<Event> createEvent() override { return other_.createEvent(); }
  bool heldButtonFollowsClicks() const override { return other_.heldButtonFollowsClicks(); }
  bool prefersTypedText() override { return other_.prefersTypedText(); }
  bool takesKeyStroke(Key key, Modifiers modifiers) override { return other_.takesKeyStroke(key, modifiers); }
  void watchFocus(std::function<void()> changed) override { other_.watchFocus(std::move(changed)); }

  void post(PostPoint where, const Event& event) override {
    const bool down = event.kind == EventKind::kKeyDown;
    if (!down && event.kind != EventKind::kKeyUp) return other_.post(where, event);
    if (!event.text.empty()) {
      if (down) type(codePoints(event.text));
    } else if (event.key) {
      postStroke(*event.key, event.modifiers, down);
    }
  }

 private:
  void postStroke(Key key, Modifiers modifiers, bool down) {
    std::optional<LinuxKeyStroke> stroke;
    if (down) {
      stroke = translateKeyStroke(key, modifiers, focusedKeys_ ? focusedKeys_() : nullptr);
      if (stroke && stroke->pastesPrimary && !(textToPrimary_ && textToPrimary_())) stroke.reset();
      if (stroke) {
        pressed_[key] = *stroke;
      } else {
        pressed_.erase(key);
      }
    } else if (auto it = pressed_.find(key); it != pressed_.end()) {
      stroke = it->second;
      pressed_.erase(it);
    }
    if (!stroke) return;
    const auto press = layout_->find(stroke->key);
    if (!press) return;
    std::vector<uint32_t> codes;
    for (KeySymbol sym : stroke->modifiers) {
      if (auto modifier = layout_->find(sym)) codes.push_back(modifier->code);
    }
    codes.push_back(press->code);
    if (!down) std::reverse(codes.begin(), codes.end());
    for (uint32_t code : codes) key_(code, down);
  }

  void type(const std::u32string& text) {
    std::string missing;
    for (char32_t c : text) {
      const auto sym = keysymForCodePoint(c);
      const auto press = sym ? layout_->find(*sym) : std::nullopt;
      if (!press) {
        if (sym && reported_.insert(c).second) missing += (missing.empty() ? "\"" : " \"") + utf8(c) + "\"";
        continue;
      }
      for (uint32_t modifier : press->modifiers) key_(modifier, true);
      key_(press->code, true);
      key_(press->code, false);
      for (auto it = press->modifiers.rbegin(); it != press->modifiers.rend(); ++it) key_(*it, false);
    }
    if (!missing.empty()) {
      say("typing: the keyboard layout \"" + name_.layout + (name_.variant.empty() ? "" : "(" + name_.variant + ")") +
          "\" has no key for " + missing + ", and the compositor offers no virtual keyboard: left out of the text");
    }
  }

  std::function<void(uint32_t, bool)> key_;
  std::unique_ptr<LayoutKeys> layout_;
  LayoutName name_;
  EventPoster& other_;
  std::function<const ApplicationKeys*()> focusedKeys_;
  std::function<bool()> textToPrimary_;
  std::map<Key, LinuxKeyStroke> pressed_;
  std::set<char32_t> reported_;  // characters said to be left out
};

}  // namespace

std::unique_ptr<EventPoster> createLayoutKeyPoster(std::function<void(uint32_t, bool)> key,
                                                   std::unique_ptr<LayoutKeys> layout, LayoutName layoutName,
                                                   EventPoster& other,
                                                   std::function<const ApplicationKeys*()> focusedKeys,
                                                   std::function<bool()> textToPrimary) {
  return std::make_unique<LayoutKeyPoster>(std::move(key), std::move(layout), std::move(layoutName), other,
                                           std::move(focusedKeys), std::move(textToPrimary));
}

}  // namespace mv::linux_platform
