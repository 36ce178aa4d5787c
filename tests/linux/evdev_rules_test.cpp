// The kernel input backend's rules, on frames written by hand: which devices it takes, when it
// grabs them, how frames are gathered, and what becomes of each frame the filter has a say in.
#include "platform/evdev/device_rules.h"
#include "platform/evdev/uinput_keyboard.h"
#include "platform/evdev/frame_router.h"
#include "platform/evdev/input_frames.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace mv::evdev {
namespace {

// --- frames written as words: "M+" middle down, "M-" up, "L", "R" and "S" (side) likewise,
// "x5"/"y-2" motion, "w1" the wheel, "esc+", "a+", "esc=2" (autorepeat) for keys.
const std::map<std::string, uint16_t>& buttonNames() {
  static const std::map<std::string, uint16_t> names{
      {"L", BTN_LEFT}, {"M", BTN_MIDDLE}, {"R", BTN_RIGHT}, {"S", BTN_SIDE}, {"esc", KEY_ESC}, {"a", KEY_A}};
  return names;
}

// "W" and "H" the high-resolution wheels, "h" the horizontal wheel.
const std::map<char, uint16_t>& relativeAxes() {
  static const std::map<char, uint16_t> axes{{'x', REL_X},          {'y', REL_Y},  {'w', REL_WHEEL},
                                             {'W', REL_WHEEL_HI_RES}, {'h', REL_HWHEEL}, {'H', REL_HWHEEL_HI_RES}};
  return axes;
}

std::vector<InputEvent> parseEvents(const std::string& text) {
  std::vector<InputEvent> events;
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    if (auto axis = relativeAxes().find(word[0]); axis != relativeAxes().end()) {
      events.push_back(InputEvent{EV_REL, axis->second, std::stoi(word.substr(1))});
      continue;
    }
    const size_t sign = word.find_first_of("+-=");
    const std::string name = word.substr(0, sign);
    const int32_t value = word[sign] == '+' ? 1 : word[sign] == '-' ? 0 : std::stoi(word.substr(sign + 1));
    events.push_back(InputEvent{EV_KEY, buttonNames().at(name), value});
  }
  return events;
}

std::string describe(const std::vector<InputEvent>& events) {
  std::string text;
  for (const InputEvent& e : events) {
    if (!text.empty()) text += ' ';
    if (e.type == EV_REL) {
      for (const auto& [letter, code] : relativeAxes()) {
        if (code == e.code) text += letter;
      }
      text += std::to_string(e.value);
      continue;
    }
    for (const auto& [name, code] : buttonNames()) {
      if (code == e.code) text += name;
    }
    text += e.value == 1 ? "+" : e.value == 0 ? "-" : "=" + std::to_string(e.value);
  }
  return text;
}

// --- a filter that follows the core's rules for the middle button, in small: a press is
// taken; a release before the deadline, or motion past 8 units, lets it through; a left press
// meanwhile is the chord (kept, swallowed with its release); the deadline keeps it; Esc is
// swallowed while recording.
class ModelFilter final : public RouterFilter {
 public:
  FrameRouter* router = nullptr;
  bool recording = false;
  std::vector<std::string> told;

  bool swallows(const FilterEvent& e) override {
    told.push_back(name(e));
    switch (e.kind) {
      case FilterEvent::kButtonDown:
        if (e.button == Button::kMiddle) {
          pending_ = true;
          at_ = e.location;
          return true;
        }
        if (e.button == Button::kLeft && pending_) {
          pending_ = false;
          kept_ = true;
          swallowLeftUp_ = true;
          router->keepPress();
          return true;
        }
        return false;
      case FilterEvent::kButtonUp:
        if (e.button == Button::kLeft) return std::exchange(swallowLeftUp_, false);
        if (e.button != Button::kMiddle) return false;
        if (std::exchange(pending_, false)) return router->letPressThrough(), true;
        return std::exchange(kept_, false);
      case FilterEvent::kDrag:
        if (pending_ && std::hypot(e.location.x - at_.x, e.location.y - at_.y) > 8) {
          pending_ = false;
          router->letPressThrough();
          return true;
        }
        return pending_ || kept_;
      case FilterEvent::kKeyDown: return recording;
    }
    return false;
  }
  Point pointer() override { return {100, 100}; }

  void deadline() {
    if (!std::exchange(pending_, false)) return;
    kept_ = true;
    router->keepPress();
  }

 private:
  static std::string name(const FilterEvent& e) {
    const std::string at = "@" + std::to_string(static_cast<int>(e.location.x)) + "," +
                           std::to_string(static_cast<int>(e.location.y));
    switch (e.kind) {
      case FilterEvent::kButtonDown: return "down" + std::to_string(static_cast<int>(e.button)) + at;
      case FilterEvent::kButtonUp: return "up" + std::to_string(static_cast<int>(e.button)) + at;
      case FilterEvent::kDrag: return "drag" + at;
      case FilterEvent::kKeyDown: return "key" + std::to_string(e.key);
    }
    return "?";
  }

  bool pending_ = false;
  bool kept_ = false;
  bool swallowLeftUp_ = false;
  Point at_;
};

class RecordingSink final : public FrameSink {
 public:
  std::vector<std::string> out;
  void emit(const Frame& frame) override { out.push_back((frame.source ? "k:" : "") + describe(frame.events)); }
  void wakeMain() override { out.push_back("(wake)"); }
};

struct RouteCase {
  const char* name;
  // "> FRAME": a pointer frame, then the main thread's drain; ">> FRAME": the frame only;
  // "k> FRAME": a keyboard frame and a drain; "drain"; "deadline": the hold timer keeps the
  // press; "record": Esc is of interest and swallowed; "off": filtering stops.
  std::vector<std::string> steps;
  std::vector<std::string> out;   // frames as they went out ("k:" the keyboard's), and wakes
  std::vector<std::string> told;  // what the filter was told; unchecked when empty
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class FrameRouterTest : public testing::TestWithParam<RouteCase> {};

TEST_P(FrameRouterTest, PassesHoldsAndDropsAsTheFilterDecides) {
  ModelFilter filter;
  RecordingSink sink;
  FrameRouter router(filter, sink);
  filter.router = &router;
  for (const std::string& step : GetParam().steps) {
    if (step == "drain") {
      router.drain();
    } else if (step == "deadline") {
      filter.deadline();
    } else if (step == "record") {
      filter.recording = true;
      router.setKeyInterest({KEY_ESC});
    } else if (step == "off") {
      router.setFiltering(false);
    } else {
      const bool keyboard = step.rfind("k>", 0) == 0;
      const bool drain = step.rfind(">>", 0) != 0;
      router.onFrame(Frame{keyboard ? 1 : 0, parseEvents(step.substr(step.find(' ') + 1))},
                     keyboard ? SourceKind::kKeyboard : SourceKind::kPointer);
      if (drain) router.drain();
    }
  }
  EXPECT_EQ(sink.out, GetParam().out);
  if (!GetParam().told.empty()) {
    EXPECT_EQ(filter.told, GetParam().told);
  }
  EXPECT_FALSE(router.holding());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameRouterTest,
    testing::Values(
        // Nothing the filter looks at: out at once, the main thread never woken.
        RouteCase{"motion_wheel_right_button_pass_at_once",
                  {"> x5 y-2", "> w1", "> R+", "> R-"},
                  {"x5 y-2", "w1", "R+", "R-"},
                  {}},
        // Side and left buttons go out at once too; the filter is told after, in order.
        RouteCase{"side_and_left_buttons_are_told_after_they_went",
                  {">> S+", ">> L+", ">> L-", ">> S-", "drain"},
                  {"S+", "(wake)", "L+", "L-", "S-"},
                  {"down3@100,100", "down0@100,100", "up0@100,100", "up3@100,100"}},
        RouteCase{"click_goes_on_as_it_came_with_what_was_behind_it",
                  {"> M+", "> x3", "> w1", "> M-"},
                  {"(wake)", "(wake)", "(wake)", "(wake)", "M+", "x3", "w1", "M-"},
                  {"down2@100,100", "drag@103,100", "up2@100,100"}},
        // Held, the pointer stands still for the desktop: drags count the device's own motion.
        RouteCase{"drag_goes_on_once_past_8_then_passes_at_once",
                  {"> M+", "> x5", "> x5 y1", "> x5", "> M-"},
                  {"(wake)", "(wake)", "(wake)", "M+", "x5", "x5 y1", "x5", "(wake)", "(wake)", "M-"},
                  {"down2@100,100", "drag@105,100", "drag@110,101", "drag@100,100", "up2@100,100"}},
        RouteCase{"frames_behind_a_held_press_wait_in_order_with_one_wake",
                  {">> M+", ">> w1", ">> S+", "drain", "> S-", "> M-"},
                  {"(wake)", "(wake)", "(wake)", "M+", "w1", "S+", "S-", "M-"},
                  {}},
        // A hold: what waited behind the press goes on, the press and its release never.
        RouteCase{"kept_press_passes_motion_and_wheel_never_the_middle",
                  {"> M+ x2", "> x3", "> w-1", "deadline", "> x4", "> M-"},
                  {"(wake)", "(wake)", "(wake)", "x2", "x3", "w-1", "x4", "(wake)", "(wake)"},
                  {}},
        RouteCase{"side_buttons_during_a_held_press_go_on_at_the_keep",
                  {"> M+", "> S+", "> S-", "deadline"},
                  {"(wake)", "(wake)", "(wake)", "S+", "S-"},
                  {}},
        RouteCase{"chord_goes_nowhere",
                  {"> M+", "> L+", "> L-", "> M-"},
                  {"(wake)", "(wake)", "(wake)", "(wake)"},
                  {"down2@100,100", "down0@100,100", "up0@100,100", "up2@100,100"}},
        RouteCase{"left_release_after_the_middle_one_in_a_chord_goes_nowhere",
                  {"> M+", "> L+ x1", "> M-", "> L-", "> L+", "> L-"},
                  {"(wake)", "(wake)", "x1", "(wake)", "(wake)", "L+", "(wake)", "L-", "(wake)"},
                  {}},
        // What a SYN_DROPPED resync brings comes as one frame: press and release together.
        RouteCase{"press_and_release_in_one_frame_are_a_click",
                  {"> M+ M-"},
                  {"(wake)", "M+ M-"},
                  {}},
        RouteCase{"filtering_off_lets_a_held_press_and_its_queue_go",
                  {"> M+", ">> x1", "off", "> M-"},
                  {"(wake)", "(wake)", "M+", "x1", "M-"},
                  {}},
        RouteCase{"esc_during_a_recording_goes_nowhere_other_keys_at_once",
                  {"record", "k> a+", "k> esc+", "k> esc=2", "k> a=2", "k> esc-", "k> a-"},
                  {"k:a+", "(wake)", "k:a=2", "k:a-"},
                  {"key1"}},
        RouteCase{"esc_goes_on_when_not_swallowed",
                  {"k> esc+", "k> esc-"},
                  {"k:esc+", "k:esc-"},
                  {}}));

// --- the frames of a device, and what a SYN_DROPPED does to them

TEST(FrameAssemblerTest, EndsFramesAtReportsAndMakesOneOfAResync) {
  FrameAssembler frames(3);
  const InputEvent report{EV_SYN, SYN_REPORT, 0};
  EXPECT_FALSE(frames.add(InputEvent{EV_REL, REL_X, 4}));
  auto motion = frames.add(report);
  ASSERT_TRUE(motion);
  EXPECT_EQ(*motion, (Frame{3, {InputEvent{EV_REL, REL_X, 4}}}));
  EXPECT_FALSE(frames.add(report)) << "an empty frame is nothing";

  // The press came before the overflow; the resync says the button is up again, and its
  // closing report does not end the frame: endResync does.
  EXPECT_FALSE(frames.add(InputEvent{EV_KEY, BTN_MIDDLE, 1}));
  EXPECT_FALSE(frames.add(InputEvent{EV_SYN, SYN_DROPPED, 0}));
  EXPECT_TRUE(frames.resyncing());
  EXPECT_FALSE(frames.add(InputEvent{EV_KEY, BTN_MIDDLE, 0}));
  EXPECT_FALSE(frames.add(report));
  auto resynced = frames.endResync();
  ASSERT_TRUE(resynced);
  EXPECT_EQ(describe(resynced->events), "M+ M-");
  EXPECT_FALSE(frames.resyncing());
  EXPECT_FALSE(frames.endResync());
}

// --- which devices are taken

// Notches get their high-resolution form where a device has none; a device's own fine steps
// are left alone, as is everything else in the frame.
TEST(HighResolutionWheelTest, NotchesGetTheirFineFormOnce) {
  const std::pair<const char*, const char*> cases[] = {
      {"w1", "w1 W120"},
      {"x3 w-2 h1", "x3 w-2 h1 W-240 H120"},
      {"W60", "W60"},          // half a notch of a high-resolution wheel
      {"w1 W120", "w1 W120"},  // the notch it completes
      {"x1 y-1 M+", "x1 y-1 M+"},
  };
  for (const auto& [in, out] : cases) {
    Frame frame{0, parseEvents(in)};
    addHighResolutionWheel(frame);
    EXPECT_EQ(describe(frame.events), out) << in;
  }
}

struct ClassifyCase {
  const char* name;
  DeviceCaps caps;
  DeviceRole role;
};

void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.name; }

class ClassifyTest : public testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTest, TakesPointersWithAMiddleButton) {
  EXPECT_EQ(classify(GetParam().caps, {"input7"}), GetParam().role);
}

DeviceCaps caps(const char* name, bool rel, bool middle) {
  DeviceCaps c;
  c.name = name;
  c.sysname = "input3";
  c.relXY = rel;
  c.middle = middle;
  return c;
}
DeviceCaps with(DeviceCaps c, bool DeviceCaps::*flag) {
  c.*flag = true;
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, ClassifyTest,
    testing::Values(ClassifyCase{"mouse", caps("USB mouse", true, true), DeviceRole::kPointer},
                    ClassifyCase{"mouse_without_middle", caps("two-button mouse", true, false), DeviceRole::kNone},
                    ClassifyCase{"touchpad_with_buttons", with(caps("pad", false, true), &DeviceCaps::touchpad),
                                 DeviceRole::kTouchpad},
                    ClassifyCase{"clickpad", with(with(caps("pad", false, true), &DeviceCaps::touchpad),
                                                  &DeviceCaps::buttonpad),
                                 DeviceRole::kNone},
                    ClassifyCase{"touchpad_without_middle", with(caps("pad", false, false), &DeviceCaps::touchpad),
                                 DeviceRole::kNone},
                    ClassifyCase{"tablet", with(caps("pen", true, true), &DeviceCaps::direct), DeviceRole::kNone},
                    ClassifyCase{"keyboard", with(caps("keyboard", false, false), &DeviceCaps::keyboard),
                                 DeviceRole::kKeyboard},
                    ClassifyCase{"keyboard_with_a_mouse_in_it",
                                 with(caps("combo", true, true), &DeviceCaps::keyboard), DeviceRole::kPointer},
                    ClassifyCase{"own_by_sysname",
                                 [] {
                                   DeviceCaps c = caps("some name", true, true);
                                   c.sysname = "input7";
                                   return c;
                                 }(),
                                 DeviceRole::kNone},
                    ClassifyCase{"own_by_name", caps("murmurvane virtual pointer", true, true), DeviceRole::kNone},
                    // Made by another agent's process, or before this one's kernel input started.
                    ClassifyCase{"own_typing_keyboard_by_name",
                                 with(caps(linux_platform::kTypingKeyboardName, false, false), &DeviceCaps::keyboard),
                                 DeviceRole::kNone}));

// --- when a device is grabbed

class FakeDevice final : public GrabbableDevice {
 public:
  bool down = false;
  bool downOnGrab = false;  // a press comes in between the look and the grab
  std::vector<std::string> calls;
  bool anyKeyDown() override { return down; }
  bool setGrab(bool on) override {
    calls.push_back(on ? "grab" : "ungrab");
    if (on && std::exchange(downOnGrab, false)) down = true;
    return true;
  }
};

struct GrabCase {
  const char* name;
  // "want", "unwant", "down", "up", "race" (the next grab meets a press), "frame" (settle)
  std::vector<std::string> steps;
  std::vector<std::string> calls;
  bool grabbed;
};

void PrintTo(const GrabCase& c, std::ostream* os) { *os << c.name; }

class GrabGateTest : public testing::TestWithParam<GrabCase> {};

TEST_P(GrabGateTest, GrabsOnlyWhileNothingIsDown) {
  FakeDevice device;
  GrabGate gate(device);
  for (const std::string& step : GetParam().steps) {
    if (step == "want") gate.want(true);
    if (step == "unwant") gate.want(false);
    if (step == "down") device.down = true;
    if (step == "up") device.down = false;
    if (step == "race") device.downOnGrab = true;
    if (step == "frame") gate.settle();
  }
  EXPECT_EQ(device.calls, GetParam().calls);
  EXPECT_EQ(gate.grabbed(), GetParam().grabbed);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, GrabGateTest,
    testing::Values(GrabCase{"at_once_when_nothing_is_down", {"want"}, {"grab"}, true},
                    GrabCase{"after_the_release_of_a_held_key",
                             {"down", "want", "frame", "up", "frame", "frame"},
                             {"grab"},
                             true},
                    GrabCase{"undone_when_a_press_meets_the_grab",
                             {"race", "want", "frame", "up", "frame"},
                             {"grab", "ungrab", "grab"},
                             true},
                    GrabCase{"let_go_when_no_longer_wanted", {"want", "unwant", "frame"}, {"grab", "ungrab"}, false},
                    GrabCase{"never_unless_wanted", {"frame", "down", "up", "frame"}, {}, false}));

}  // namespace
}  // namespace mv::evdev
