#pragma once

#include <optional>

#include "platform/events.h"

namespace mv::linux_platform {

// The poster a poster under test passes on to: it makes events as asked and counts what is
// posted to it.
class CountingPoster : public EventPoster {
 public:
  std::optional<EventSource> createSource(SourceState state) override { return EventSource{state}; }
  std::optional<Event> createMouseEvent(const EventSource*, EventKind kind, Point at, Button button) override {
    return Event::mouse(kind, at, button);
  }
  std::optional<Event> createKeyboardEvent(const EventSource*, std::optional<Key> key, bool down) override {
    return Event::keyboard(key, down);
  }
  std::optional<Event> createEvent() override { return Event{}; }
  void post(PostPoint, const Event&) override { ++posted; }
  int posted = 0;
};

}  // namespace mv::linux_platform
