// gtest first: the X headers the focus header brings define None, a name gtest uses.
#include <gtest/gtest.h>

#include "platform/wayland/wayland_focus.h"

#include <optional>
#include <string>
#include <utility>

#include "counting_poster.h"
#include "platform/wayland/foreign_toplevels.h"

namespace mv::linux_platform {
namespace {

FocusedWindow xWindow(const char* instance, const char* className) {
  FocusedWindow out;
  out.window = 0x400001;
  out.instance = instance;
  out.className = className;
  return out;
}

// XWayland's focus with no X window to name: None while a native window has the keyboard.
FocusedWindow xNone() { return FocusedWindow{}; }

// The application keys go to: the X focus's for an XWayland window (the compositor lists it by
// its WM_CLASS) or when the compositor names no activated window; the activated window's
// application id for a native one.
TEST(WaylandFocusTest, NativeWindowsGetTheKeysOfTheirAppId) {
  const struct {
    const char* what;
    FocusedWindow x;
    std::optional<std::string> activated;
    const char* expected;  // the application's name in the table; null: an ordinary one
  } cases[] = {
      {"foot, with XWayland's focus None", xNone(), "foot", "foot"},
      {"a foot server's window", xNone(), "footclient", "foot"},
      {"a native editor", xNone(), "org.gnome.TextEditor", nullptr},
      {"an XWayland terminal, listed by its class", xWindow("xfce4-terminal", "Xfce4-terminal"), "Xfce4-terminal",
       "xfce4-terminal"},
      {"an XWayland terminal, listed by its instance", xWindow("urxvt", "URxvt"), "urxvt", "urxvt"},
      {"an XWayland editor", xWindow("mousepad", "Mousepad"), "Mousepad", nullptr},
      {"foot, while XWayland's focus still names a terminal", xWindow("xterm", "XTerm"), "foot", "foot"},
      {"an editor, while XWayland's focus still names a terminal", xWindow("xterm", "XTerm"), "org.gnome.TextEditor",
       nullptr},
      {"no window activated: the X focus", xWindow("xterm", "XTerm"), std::nullopt, "xterm"},
      {"no list and no X window", xNone(), std::nullopt, nullptr},
      {"a window without an id: the X focus", xWindow("konsole", "konsole"), "", "konsole"},
      {"a native window without an id", xNone(), "", nullptr},
  };
  for (const auto& c : cases) {
    const ApplicationKeys* keys = focusedApplicationKeys(c.x, c.activated);
    if (!c.expected) {
      EXPECT_EQ(keys, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(keys, nullptr) << c.what;
    EXPECT_EQ(applicationName(*keys), c.expected) << c.what;
  }
}

// A window list whose activated window the test sets.
class FakeToplevels final : public ForeignToplevels {
 public:
  std::optional<std::string> activatedAppId() const override { return activated; }
  void watchActivated(std::function<void()> changed) override { this->changed = std::move(changed); }
  void activate(std::optional<std::string> appId) {
    activated = std::move(appId);
    if (changed) changed();
  }
  std::optional<std::string> activated;
  std::function<void()> changed;
};

// Where the focus poster's other calls go: it counts the watches and posts.
class WatchedPoster final : public CountingPoster {
 public:
  bool prefersTypedText() override { return true; }  // must not be asked
  bool takesKeyStroke(Key, Modifiers) override { return false; }
  void watchFocus(std::function<void()> changed) override { watching = static_cast<bool>(changed); }
  bool watching = false;
};

// The palette's questions follow the activated native window, and a change of it is a change
// of focus; the X side is watched as well, and what is posted goes on unchanged.
TEST(WaylandFocusTest, ThePaletteFollowsTheActivatedWindow) {
  FakeToplevels toplevels;
  WatchedPoster x11;
  FocusedWindow x = xNone();
  auto poster = createWaylandFocusPoster(x11, &toplevels, [&x] { return x; });
  const Modifiers command = Modifier::kCommand;

  toplevels.activated = "foot";
  ASSERT_NE(poster->focusedKeys(), nullptr);
  EXPECT_EQ(applicationName(*poster->focusedKeys()), "foot");
  EXPECT_FALSE(poster->prefersTypedText());
  EXPECT_TRUE(poster->takesKeyStroke(Key::kV, command));
  EXPECT_FALSE(poster->takesKeyStroke(Key::kZ, command));  // Control+Z would suspend

  toplevels.activated = "org.gnome.TextEditor";
  EXPECT_EQ(poster->focusedKeys(), nullptr);
  EXPECT_TRUE(poster->takesKeyStroke(Key::kZ, command));

  x = xWindow("xterm", "XTerm");
  toplevels.activated = "XTerm";
  EXPECT_TRUE(poster->prefersTypedText());
  EXPECT_FALSE(poster->takesKeyStroke(Key::kC, command));

  int changes = 0;
  poster->watchFocus([&changes] { ++changes; });
  EXPECT_TRUE(x11.watching);
  toplevels.activate("foot");
  EXPECT_EQ(changes, 1);
  poster->watchFocus(nullptr);
  EXPECT_FALSE(x11.watching);
  toplevels.activate("XTerm");
  EXPECT_EQ(changes, 1);

  poster->post(PostPoint::kSession, Event::keyboard(Key::kV, true));
  EXPECT_EQ(x11.posted, 1);
}

// Without the compositor's list (GNOME, KDE) the X focus alone answers, as on X11; a native
// window, of an application nobody knows, gets text typed rather than a paste key it may read
// as a control character.
TEST(WaylandFocusTest, WithoutTheListTheXFocusAnswers) {
  WatchedPoster x11;
  FocusedWindow x = xWindow("gnome-terminal-server", "Gnome-terminal");
  auto poster = createWaylandFocusPoster(x11, nullptr, [&x] { return x; });
  ASSERT_NE(poster->focusedKeys(), nullptr);
  EXPECT_EQ(applicationName(*poster->focusedKeys()), "gnome-terminal");
  EXPECT_FALSE(poster->prefersTypedText());
  x = xWindow("xterm", "XTerm");
  EXPECT_TRUE(poster->prefersTypedText());
  x = xWindow("mousepad", "Mousepad");
  EXPECT_FALSE(poster->prefersTypedText());
  x = xNone();
  EXPECT_EQ(poster->focusedKeys(), nullptr);
  EXPECT_TRUE(poster->prefersTypedText());
  EXPECT_TRUE(poster->takesKeyStroke(Key::kZ, Modifier::kCommand));
  poster->watchFocus([] {});
  EXPECT_TRUE(x11.watching);
}

}  // namespace
}  // namespace mv::linux_platform
