#include "platform/wayland/layout_key_poster.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace mv::linux_platform {
namespace {

// Where the poster's other events would go: nowhere; every key event must not reach it.
class NoPoster final : public EventPoster {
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

using Keys = std::vector<std::pair<uint32_t, bool>>;

// The kernel keys a text or a stroke becomes on the us layout: the layout's own keys and levels,
// characters it has no key for left out, a stroke's modifiers around its key.
TEST(LayoutKeyPoster, TypesWhatTheLayoutHas) {
  Event ctrlV = Event::keyboard(Key::kV, true);
  ctrlV.modifiers = Modifier::kCtrl;
  Event ctrlVUp = Event::keyboard(Key::kV, false);
  const auto text = [](const std::u16string& t) {
    Event e = Event::keyboard(std::nullopt, true);
    e.text = t;
    return e;
  };
  const struct {
    std::vector<Event> events;
    Keys expected;
  } cases[] = {
      {{text(u"Ab")}, {{42, true}, {30, true}, {30, false}, {42, false}, {48, true}, {48, false}}},
      {{text(u"a\u00e9\u043c\U0001F44Db")}, {{30, true}, {30, false}, {48, true}, {48, false}}},
      {{text(u"\n")}, {{28, true}, {28, false}}},
      {{ctrlV, ctrlVUp}, {{29, true}, {47, true}, {47, false}, {29, false}}},
  };
  for (const auto& c : cases) {
    Keys keys;
    std::string error;
    auto layout = LayoutKeys::create({"us", ""}, error);
    ASSERT_TRUE(layout) << error;
    NoPoster other;
    auto poster = createLayoutKeyPoster([&keys](uint32_t code, bool down) { keys.emplace_back(code, down); },
                                        std::move(layout), {"us", ""}, other, nullptr, nullptr);
    for (const Event& e : c.events) poster->post(PostPoint::kSession, e);
    EXPECT_EQ(keys, c.expected);
    EXPECT_EQ(other.posted, 0);
  }
}

}  // namespace
}  // namespace mv::linux_platform
