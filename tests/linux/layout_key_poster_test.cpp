#include "platform/wayland/layout_key_poster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "counting_poster.h"

namespace mv::linux_platform {
namespace {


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
    CountingPoster other;  // where the other events would go: no key event may reach it
    auto poster = createLayoutKeyPoster([&keys](uint32_t code, bool down) { keys.emplace_back(code, down); },
                                        nullptr, std::move(layout), {"us", ""}, other, nullptr, nullptr);
    for (const Event& e : c.events) poster->post(PostPoint::kSession, e);
    EXPECT_EQ(keys, c.expected);
    EXPECT_EQ(other.posted, 0);
  }
}

// The compositor's buffer of the kernel keyboard holds 32 frames, beyond which it drops them:
// the compositor is let read after at most 16 frames, and at the end of every post, so that a
// process that goes right after it loses nothing either. Posts that send nothing wait for
// nothing.
TEST(LayoutKeyPoster, LetsTheCompositorReadBeforeItsBufferFills) {
  const auto text = [](const std::u16string& t) {
    Event e = Event::keyboard(std::nullopt, true);
    e.text = t;
    return e;
  };
  Event ctrlV = Event::keyboard(Key::kV, true);
  ctrlV.modifiers = Modifier::kCtrl;
  const struct {
    const char* name;
    std::vector<Event> events;
    int frames;
    int reads;
  } cases[] = {
      {"a short text", {text(u"ab")}, 4, 1},
      {"40 capitals, 4 frames each", {text(std::u16string(40, u'Q'))}, 160, 10},
      {"a stroke's press and release", {ctrlV, Event::keyboard(Key::kV, false)}, 4, 2},
      {"only characters the layout lacks", {text(u"мм")}, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<int> trace;  // 1 for a frame, 0 for a read
    std::string error;
    auto layout = LayoutKeys::create({"us", ""}, error);
    ASSERT_TRUE(layout) << error;
    CountingPoster other;  // where the other events would go: no key event may reach it
    auto poster = createLayoutKeyPoster([&trace](uint32_t, bool) { trace.push_back(1); },
                                        [&trace] { trace.push_back(0); }, std::move(layout), {"us", ""}, other,
                                        nullptr, nullptr);
    int unread = 0, most = 0;
    for (const Event& e : c.events) {
      poster->post(PostPoint::kSession, e);
      EXPECT_TRUE(trace.empty() || trace.back() == 0) << c.name << ": frames left unread after a post";
    }
    for (int step : trace) {
      unread = step ? unread + 1 : 0;
      most = std::max(most, unread);
    }
    EXPECT_LE(most, kUnreadKeyFrames) << c.name;
    EXPECT_EQ(std::count(trace.begin(), trace.end(), 1), c.frames) << c.name;
    EXPECT_EQ(std::count(trace.begin(), trace.end(), 0), c.reads) << c.name;
  }
}

}  // namespace
}  // namespace mv::linux_platform
