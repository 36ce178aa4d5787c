#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "platform/events.h"

namespace mv::linux_platform {

// A poster in front of another: it takes over what it overrides (the key events, the focus
// questions...) and hands everything else to `other`, which must outlive it. The Linux posters
// are layered so: the kernel's pointer, the compositor's keyboard, the focus of the windows,
// over the X server's poster at the bottom.
class PosterOver : public EventPoster {
 public:
  explicit PosterOver(EventPoster& other) : other_(other) {}

  std::optional<EventSource> createSource(SourceState state) override { return other_.createSource(state); }
  std::optional<Event> createMouseEvent(const EventSource* source, EventKind kind, Point location,
                                        Button button) override {
    return other_.createMouseEvent(source, kind, location, button);
  }
  std::optional<Event> createKeyboardEvent(const EventSource* source, std::optional<Key> key, bool keyDown) override {
    return other_.createKeyboardEvent(source, key, keyDown);
  }
  std::optional<Event> createEvent() override { return other_.createEvent(); }
  void post(PostPoint where, const Event& event) override { other_.post(where, event); }
  bool heldButtonFollowsClicks() const override { return other_.heldButtonFollowsClicks(); }
  bool prefersTypedText() override { return other_.prefersTypedText(); }
  bool takesKeyStroke(Key key, Modifiers modifiers) override { return other_.takesKeyStroke(key, modifiers); }
  void watchFocus(std::function<void()> changed) override { other_.watchFocus(std::move(changed)); }

 protected:
  EventPoster& other_;
};

}  // namespace mv::linux_platform
