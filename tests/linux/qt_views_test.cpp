// The Qt window system on a real X server: geometry conversion, label truncation, and mouse
// delivery driven by xdotool, a separate X client, as the user's mouse would be.
#include <QGuiApplication>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "clipboard/clipboard_history.h"
#include "output/inserter.h"
#include "overlays/hud.h"
#include "overlays/key_palette.h"
#include "platform/qt/qt_click_counter.h"
#include "platform/qt/qt_views.h"
#include "ui_test_platform.h"
#include "ui_xvfb.h"

// Last: Xlib's macros must not reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace mv::desktop {
namespace {

using uitest::runClient;
using uitest::spin;
using uitest::waitUntil;

constexpr double kScreenHeight = 800;  // the Xvfb screen of ui_test_main.cpp

// A second connection to the X server, as another client sees the windows.
class XClient {
 public:
  XClient() : display_(XOpenDisplay(nullptr)) {}
  ~XClient() {
    if (display_) XCloseDisplay(display_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  Display* get() const { return display_; }

  QPoint rootPosition(Window window) const {
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return QPoint(x, y);
  }

  // A plain mapped window that takes the input focus, as an editor the user types into.
  Window makeFocusedWindow(QRect geometry, long eventMask) {
    Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), geometry.x(), geometry.y(),
                                   static_cast<unsigned>(geometry.width()), static_cast<unsigned>(geometry.height()), 0,
                                   0, 0xFFFFFF);
    XSelectInput(display_, w, eventMask | ExposureMask | StructureNotifyMask);
    XMapRaised(display_, w);
    XSync(display_, False);
    XEvent e;
    do XNextEvent(display_, &e);
    while (e.type != MapNotify);
    XSetInputFocus(display_, w, RevertToParent, CurrentTime);
    XSync(display_, False);
    return w;
  }

  Window focus() const {
    Window w = 0;
    int revert = 0;
    XGetInputFocus(display_, &w, &revert);
    return w;
  }

  // Whether a button press reached `window` (selected with ButtonPressMask).
  bool sawButtonPress(Window window) {
    XSync(display_, False);
    XEvent e;
    bool seen = false;
    while (XCheckWindowEvent(display_, window, ButtonPressMask, &e)) seen = true;
    return seen;
  }

  std::vector<std::string> atomList(Window window, const char* property) const {
    std::vector<std::string> out;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, property, False), 0, 64, False, XA_ATOM, &type,
                           &format, &count, &after, &data) == Success &&
        data) {
      auto* atoms = reinterpret_cast<Atom*>(data);
      for (unsigned long i = 0; i < count; ++i) {
        char* name = XGetAtomName(display_, atoms[i]);
        out.emplace_back(name);
        XFree(name);
      }
      XFree(data);
    }
    return out;
  }

  // A text property (8-bit data of any type), or empty.
  std::string text(Window window, const char* property) const {
    std::string out;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, property, False), 0, 4096, False, AnyPropertyType,
                           &type, &format, &count, &after, &data) == Success &&
        data && format == 8) {
      out.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data) XFree(data);
    return out;
  }

  bool acceptsInput(Window window) const {
    XWMHints* hints = XGetWMHints(display_, window);
    if (!hints) return true;
    const bool input = !(hints->flags & InputHint) || hints->input;
    XFree(hints);
    return input;
  }

 private:
  Display* display_;
};

// Records what the platform delivers to a view's target.
class Recorder final : public MouseTarget {
 public:
  explicit Recorder(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  void mouseDown(int64_t clickCount) override {
    log_.push_back(name_ + " down " + std::to_string(clickCount));
    if (onDown) onDown();
  }
  void mouseUp() override { log_.push_back(name_ + " up"); }
  std::function<void()> onDown;

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

class QtViewsTest : public testing::Test {
 protected:
  QtViewsTest() : windows(makeQtWindowSystem(primaryScreenMapping())) {}

  // A panel at core (x, y) holding a content view with the given subviews.
  std::shared_ptr<Panel> showPanel(Rect contentRect, const std::vector<std::shared_ptr<View>>& subviews = {}) {
    PanelStyle style;
    style.canBecomeKey = false;
    style.canBecomeMain = false;
    auto panel = windows->makePanel(contentRect, style);
    auto content = windows->makeVisualEffectView(Rect{{0, 0}, contentRect.size});
    content->setWantsLayer(true);
    content->setLayerCornerRadius(12);
    for (const auto& v : subviews) content->addSubview(v);
    panel->setContentView(content);
    panel->orderFrontRegardless();
    waitUntil([&] { return widgetForPanel(*panel)->isVisible(); });
    spin(50);
    return panel;
  }

  // A key: a view with a target and a caption label, as the core builds them.
  std::shared_ptr<View> key(Rect frame, std::shared_ptr<Recorder> target, std::shared_ptr<Label>* labelOut = nullptr) {
    auto view = windows->makeView(frame);
    view->setWantsLayer(true);
    view->setLayerBackgroundColor(Color::white(0.1));
    view->setLayerCornerRadius(7);
    view->setMouseTarget(target);
    auto label = windows->makeLabel("Key");
    label->setFrame(Rect{{2, (frame.size.height - 16) / 2}, {frame.size.width - 4, 16}});
    view->addSubview(label);
    if (labelOut) *labelOut = label;
    targets.push_back(std::move(target));
    return view;
  }

  std::shared_ptr<Recorder> recorder(const std::string& name) { return std::make_shared<Recorder>(name, log); }

  static QPoint centreOf(const View& view) {
    QWidget* w = widgetForView(view);
    return w->mapToGlobal(w->rect().center());
  }

  static void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    ASSERT_EQ(runClient(args).exitCode, 0);
  }
  static void clickAt(QPoint p, int repeat = 1) {
    xdotool({"mousemove", std::to_string(p.x()), std::to_string(p.y()), "click", "--repeat",
             std::to_string(repeat), "--delay", "60", "1"});
  }

  bool logHas(size_t n) {
    return waitUntil([&] { return log.size() >= n; }, 3000);
  }

  std::unique_ptr<WindowSystem> windows;
  std::vector<std::string> log;
  std::vector<std::shared_ptr<Recorder>> targets;
  XClient x;
};

// A panel placed at core (x, y) with height h has its top-left corner at Qt (x, H − y − h),
// in Qt's geometry and on the X server alike; a new content size keeps the bottom-left corner.
TEST_F(QtViewsTest, PanelsLandWhereTheCoreSaysInQtCoordinates) {
  struct Case {
    Rect frame;
  };
  const Case cases[] = {
      {Rect{{100, 200}, {340, 44}}},
      {Rect{{0, 0}, {460, 214}}},                                 // bottom-left corner of the screen
      {Rect{{1280 - 420, kScreenHeight - 100}, {420, 100}}},     // top-right corner
      {Rect{{37.4, 512.6}, {120, 30}}},                          // fractions round
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frame.origin.x << "," << c.frame.origin.y);
    auto panel = showPanel(Rect{{0, 0}, c.frame.size});
    panel->setFrameOrigin(c.frame.origin);
    spin(30);
    const QPoint expected(static_cast<int>(std::lround(c.frame.origin.x)),
                          static_cast<int>(std::lround(kScreenHeight - c.frame.origin.y - c.frame.size.height)));
    QWidget* w = widgetForPanel(*panel);
    EXPECT_EQ(w->geometry(), QRect(expected, QSize(static_cast<int>(c.frame.size.width),
                                                   static_cast<int>(c.frame.size.height))));
    EXPECT_TRUE(waitUntil([&] { return x.rootPosition(static_cast<Window>(w->winId())) == expected; }));
    EXPECT_EQ(panel->frame(), c.frame);
  }

  auto panel = showPanel(Rect{{0, 0}, {420, 100}});
  panel->setFrameOrigin(Point{300, 400});
  panel->setContentSize(Size{420, 240});
  EXPECT_EQ(panel->frame(), (Rect{{300, 400}, {420, 240}}));
  EXPECT_EQ(widgetForPanel(*panel)->geometry(), QRect(300, 800 - 400 - 240, 420, 240));
  EXPECT_EQ(widgetForView(*panel->contentView())->geometry(), QRect(0, 0, 420, 240));
}

// Counts the shows and hides of a widget (its window's maps and unmaps).
class ShowCounter final : public QObject {
 public:
  int shows = 0;
  int hides = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Show) ++shows;
    if (event->type() == QEvent::Hide) ++hides;
    return false;
  }
};

// The core's orders to show and hide a panel count for the core at once; its window follows
// once the main loop turns, as the last order of the pass asks, and is not mapped or unmapped
// on the way there.
TEST_F(QtViewsTest, OrdersOfOnePassReachTheWindowAsTheLastOfThem) {
  enum Order { kFront, kOut };
  struct Case {
    const char* name;
    bool shownBefore;
    std::vector<Order> orders;
    int shows, hides;
  };
  const Case cases[] = {
      {"shown, hidden, shown", false, {kFront, kOut, kFront}, 1, 0},
      {"shown and hidden", false, {kFront, kOut}, 0, 0},
      {"hidden and shown again", true, {kOut, kFront}, 0, 0},
      {"hidden, shown, hidden", true, {kOut, kFront, kOut}, 0, 1},
      {"brought to the front", true, {kFront, kFront}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto panel = windows->makePanel(Rect{{200, 200}, {120, 40}}, PanelStyle{});
    panel->setContentView(windows->makeView(Rect{{0, 0}, {120, 40}}));
    QWidget* w = widgetForPanel(*panel);
    if (c.shownBefore) {
      panel->orderFrontRegardless();
      ASSERT_TRUE(waitUntil([&] { return w->isVisible(); }));
      spin(30);
    }
    ShowCounter counter;
    w->installEventFilter(&counter);
    for (Order order : c.orders) {
      if (order == kFront) {
        panel->orderFrontRegardless();
      } else {
        panel->orderOut();
      }
      EXPECT_EQ(panel->isVisible(), order == kFront);
    }
    const bool shown = c.orders.back() == kFront;
    spin(100);
    EXPECT_EQ(w->isVisible(), shown);
    XWindowAttributes attributes{};
    ASSERT_TRUE(XGetWindowAttributes(x.get(), static_cast<Window>(w->winId()), &attributes));
    EXPECT_EQ(attributes.map_state == IsViewable, shown);
    EXPECT_EQ(counter.shows, c.shows);
    EXPECT_EQ(counter.hides, c.hides);
    w->removeEventFilter(&counter);
  }
}

// Subview frames count from the superview's bottom-left corner; when the superview's height
// changes, its subviews keep their distance from its bottom edge.
TEST_F(QtViewsTest, SubviewFramesFlipInsideTheirSuperview) {
  auto outer = windows->makeView(Rect{{0, 0}, {200, 100}});
  auto middle = windows->makeView(Rect{{10, 20}, {50, 30}});
  auto inner = windows->makeView(Rect{{5, 5}, {10, 10}});
  middle->addSubview(inner);
  outer->addSubview(middle);
  EXPECT_EQ(widgetForView(*middle)->geometry(), QRect(10, 100 - 20 - 30, 50, 30));
  EXPECT_EQ(widgetForView(*inner)->geometry(), QRect(5, 30 - 5 - 10, 10, 10));

  middle->setFrame(Rect{{10, 20}, {50, 60}});
  EXPECT_EQ(widgetForView(*middle)->geometry(), QRect(10, 100 - 20 - 60, 50, 60));
  EXPECT_EQ(widgetForView(*inner)->geometry(), QRect(5, 60 - 5 - 10, 10, 10));

  // Keys whose frames touch still touch on screen, whatever the fractions.
  auto left = windows->makeView(Rect{{10, 0}, {57.7, 34}});
  auto right = windows->makeView(Rect{{10 + 57.7, 0}, {57.7, 34}});
  outer->addSubview(left);
  outer->addSubview(right);
  EXPECT_EQ(widgetForView(*left)->geometry().right() + 1, widgetForView(*right)->geometry().left());

  inner->removeFromSuperview();
  EXPECT_EQ(middle->subviews().size(), 0u);
  EXPECT_EQ(widgetForView(*inner)->parentWidget(), nullptr);
}

TEST_F(QtViewsTest, LabelsTruncateAtTheirHeadOrTail) {
  const std::string longText = "the quick brown fox jumps over the lazy dog and keeps on running";
  struct Case {
    std::string text;
    LineBreakMode mode;
    double width;
    std::string startsWith, endsWith;
  };
  const Case cases[] = {
      {longText, LineBreakMode::kTruncatingHead, 120, "\xE2\x80\xA6", "running"},
      {longText, LineBreakMode::kTruncatingTail, 120, "the quick", "\xE2\x80\xA6"},
      {"short", LineBreakMode::kTruncatingHead, 120, "short", "short"},
      {"two\nlines", LineBreakMode::kTruncatingTail, 200, "two lines", "two lines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto label = windows->makeLabel(c.text);
    label->setFont(13, FontWeight::kMedium);
    label->setLineBreakMode(c.mode);
    label->setFrame(Rect{{0, 0}, {c.width, 20}});
    const std::string shown = shownText(*label);
    EXPECT_EQ(shown.rfind(c.startsWith, 0), 0u) << shown;
    ASSERT_GE(shown.size(), c.endsWith.size());
    EXPECT_EQ(shown.substr(shown.size() - c.endsWith.size()), c.endsWith) << shown;
    EXPECT_EQ(label->stringValue(), c.text);
  }
}

TEST(ClickCounterTest, CountsRunsOnOneTargetWithinIntervalAndDistance) {
  int a = 0, b = 0;
  struct Press {
    const void* target;
    uint64_t ms;
    double x, y;
    int64_t expected;
  };
  const Press presses[] = {
      {&a, 1000, 10, 10, 1}, {&a, 1300, 10, 10, 2}, {&a, 1600, 12, 11, 3},  // a triple click
      {&a, 2100, 12, 11, 1},                                                // too late: a new run
      {&a, 2200, 40, 11, 1},                                                // too far
      {&b, 2300, 40, 11, 1},                                                // another target
      {&b, 2300 + 400, 40, 11, 2},                                          // exactly the interval
      {&b, 100, 40, 11, 1},                                                 // the clock went back
  };
  ClickCounter counter(400, 5);
  for (const Press& p : presses) {
    EXPECT_EQ(counter.press(p.target, p.ms, p.x, p.y), p.expected) << "at " << p.ms;
  }
}

// Presses reach the key's target with their click count, through the label; the release goes
// to the key that got the press, even when the pointer left it.
TEST_F(QtViewsTest, PressesReachTheKeyWithClickCountsAndReleasesFollowThePress) {
  std::shared_ptr<Label> label;
  auto a = key(Rect{{10, 10}, {100, 34}}, recorder("a"), &label);
  auto b = key(Rect{{120, 10}, {100, 34}}, recorder("b"));
  auto panel = showPanel(Rect{{200, 300}, {240, 54}}, {a, b});

  clickAt(centreOf(*label), 3);
  ASSERT_TRUE(logHas(6));
  EXPECT_EQ(log, (std::vector<std::string>{"a down 1", "a up", "a down 2", "a up", "a down 3", "a up"}));

  log.clear();
  spin(500);  // past the double-click interval
  const QPoint fromA = centreOf(*a), overB = centreOf(*b);
  xdotool({"mousemove", std::to_string(fromA.x()), std::to_string(fromA.y()), "mousedown", "1"});
  ASSERT_TRUE(logHas(1));
  xdotool({"mousemove", std::to_string(overB.x()), std::to_string(overB.y())});
  spin(50);
  xdotool({"mouseup", "1"});
  ASSERT_TRUE(logHas(2));
  EXPECT_EQ(log, (std::vector<std::string>{"a down 1", "a up"}));

  // A quick press on another key starts its own count.
  log.clear();
  spin(500);
  clickAt(fromA);
  clickAt(overB);
  ASSERT_TRUE(logHas(4));
  EXPECT_EQ(log, (std::vector<std::string>{"a down 1", "a up", "b down 1", "b up"}));
}

// A press on a view without a target goes to the nearest ancestor that has one.
TEST_F(QtViewsTest, APressOnAPlainSubviewGoesToTheNearestTarget) {
  auto outer = key(Rect{{10, 10}, {200, 60}}, recorder("outer"));
  auto plain = windows->makeView(Rect{{120, 10}, {60, 40}});
  outer->addSubview(plain);
  auto panel = showPanel(Rect{{300, 300}, {240, 80}}, {outer});
  clickAt(centreOf(*plain));
  ASSERT_TRUE(logHas(2));
  EXPECT_EQ(log, (std::vector<std::string>{"outer down 1", "outer up"}));
}

// A press that hides its own panel never sees its release on the X server; the target still
// gets exactly one, so a key never stays pressed.
TEST_F(QtViewsTest, AKeyWhosePressHidesThePanelStillGetsItsRelease) {
  auto target = recorder("close");
  auto close = key(Rect{{10, 10}, {60, 30}}, target);
  auto panel = showPanel(Rect{{400, 400}, {80, 50}}, {close});
  target->onDown = [&] { panel->orderOut(); };
  const QPoint at = centreOf(*close);
  xdotool({"mousemove", std::to_string(at.x()), std::to_string(at.y()), "mousedown", "1"});
  ASSERT_TRUE(logHas(2));
  xdotool({"mouseup", "1"});
  spin(200);
  EXPECT_EQ(log, (std::vector<std::string>{"close down 1", "close up"}));
  EXPECT_FALSE(panel->isVisible());
}

// A panel that ignores mouse events lets clicks through to the window below.
TEST_F(QtViewsTest, APanelIgnoringMouseEventsLetsClicksThrough) {
  const Window below = x.makeFocusedWindow(QRect(100, 100, 600, 400), ButtonPressMask);
  auto hudKey = key(Rect{{0, 0}, {340, 44}}, recorder("hud"));
  PanelStyle style;
  auto panel = windows->makePanel(Rect{{0, 0}, {340, 44}}, style);
  panel->setIgnoresMouseEvents(true);
  panel->setContentView(hudKey);
  panel->setFrameOrigin(Point{200, kScreenHeight - 300});
  panel->orderFrontRegardless();
  ASSERT_TRUE(waitUntil([&] { return widgetForPanel(*panel)->isVisible(); }));
  spin(100);
  EXPECT_TRUE(widgetForPanel(*panel)->windowFlags().testFlag(Qt::WindowTransparentForInput));

  clickAt(centreOf(*hudKey));
  EXPECT_TRUE(waitUntil([&] { return x.sawButtonPress(below); }, 3000));
  spin(100);
  EXPECT_TRUE(log.empty());
  XDestroyWindow(x.get(), below);
  XSync(x.get(), False);
}

// A drag on the background moves a movable panel (and its frame); a drag on a key does not.
TEST_F(QtViewsTest, ADragOnTheBackgroundMovesAMovablePanel) {
  auto k = key(Rect{{10, 10}, {60, 30}}, recorder("k"));
  auto panel = showPanel(Rect{{300, 300}, {300, 120}}, {k});
  panel->setMovableByWindowBackground(true);
  const QPoint start = widgetForPanel(*panel)->mapToGlobal(QPoint(200, 30));
  xdotool({"mousemove", std::to_string(start.x()), std::to_string(start.y()), "mousedown", "1"});
  spin(50);
  xdotool({"mousemove", std::to_string(start.x() + 20), std::to_string(start.y() + 15)});
  spin(50);
  xdotool({"mousemove", std::to_string(start.x() + 40), std::to_string(start.y() + 30)});
  spin(50);
  xdotool({"mouseup", "1"});
  EXPECT_TRUE(waitUntil([&] { return panel->frame().origin == Point{340, 270}; })) << panel->frame().origin.x << ","
                                                                                   << panel->frame().origin.y;
  EXPECT_TRUE(log.empty());

  const QPoint onKey = centreOf(*k);
  xdotool({"mousemove", std::to_string(onKey.x()), std::to_string(onKey.y()), "mousedown", "1"});
  xdotool({"mousemove", std::to_string(onKey.x() + 50), std::to_string(onKey.y() + 50)});
  spin(50);
  xdotool({"mouseup", "1"});
  ASSERT_TRUE(logHas(2));
  EXPECT_EQ(panel->frame().origin, (Point{340, 270}));
}

// The core's key palette: clicking a key posts its stroke while the window the user types in
// keeps the input focus, and the panel tells window managers it takes none.
TEST_F(QtViewsTest, ClickingAPaletteKeyLeavesTheFocusWhereItWas) {
  uitest::TestPlatform platform;
  auto history = ClipboardHistory::create(platform);
  Inserter inserter(platform, *history);
  KeyPalette palette(platform, inserter);
  const Window editor = x.makeFocusedWindow(QRect(50, 50, 900, 650), KeyPressMask);
  ASSERT_EQ(x.focus(), editor);

  xdotool({"mousemove", "500", "300"});
  palette.show();
  QWidget* window = widgetForPanel(*palette.panel);
  ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }));
  spin(100);

  std::shared_ptr<View> tab;
  for (const auto& view : palette.panel->contentView()->subviews()) {
    auto children = view->subviews();
    auto* caption = children.empty() ? nullptr : dynamic_cast<Label*>(children.front().get());
    if (caption && caption->stringValue() == "Tab") tab = view;
  }
  ASSERT_TRUE(tab);
  clickAt(centreOf(*tab));
  ASSERT_TRUE(waitUntil([&] { return platform.poster.posted.size() >= 2; }, 3000));
  EXPECT_EQ(platform.poster.posted[0].kind, EventKind::kKeyDown);
  EXPECT_EQ(platform.poster.posted[0].key, Key::kTab);
  spin(200);
  EXPECT_EQ(x.focus(), editor);
  EXPECT_EQ(QGuiApplication::focusWindow(), nullptr);

  const Window id = static_cast<Window>(window->winId());
  EXPECT_FALSE(x.acceptsInput(id));
  const auto states = x.atomList(id, "_NET_WM_STATE");
  for (const char* state : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_STICKY"}) {
    EXPECT_NE(std::find(states.begin(), states.end(), state), states.end()) << state;
  }
  palette.hide();
  XDestroyWindow(x.get(), editor);
  XSync(x.get(), False);
}

// What the Linux desktop shows must be read whole: every palette caption fits its key, and
// every HUD text of the desktop's own fits the HUD, at the scale the test runs at (ctest runs
// this once more with QT_SCALE_FACTOR=2).
TEST_F(QtViewsTest, CaptionsAndHudTextsFitWhole) {
  uitest::TestPlatform platform;
  auto history = ClipboardHistory::create(platform);
  Inserter inserter(platform, *history);
  KeyPalette palette(platform, inserter);
  int captions = 0;
  for (const auto& view : palette.panel->contentView()->subviews()) {
    for (const auto& child : view->subviews()) {
      auto* caption = dynamic_cast<Label*>(child.get());
      if (!caption) continue;
      ++captions;
      EXPECT_EQ(shownText(*caption), caption->stringValue());
    }
  }
  EXPECT_EQ(captions, 31);

  const Words& words = platform.words();
  auto hud = HUD::create(platform);
  for (const std::string& text :
       {words.speechUnavailable(), words.languageNotSupported(), words.needsInputAccess(), words.modelLoading(),
        words.loginItemFailure("the autostart folder is read-only")}) {
    hud->flash(text, Color::systemOrange());
    EXPECT_EQ(shownText(*hud->label), text);
  }
}

// A panel's window is named after its one label and follows it (the HUD's words as they
// come), for screen readers and window lists; several labels, or an empty one, leave the
// panel's identifier, which is also the window's role.
TEST_F(QtViewsTest, APanelsWindowIsNamedAfterItsOneLabel) {
  uitest::TestPlatform platform;
  auto hud = HUD::create(platform);
  hud->show("Listening\xE2\x80\xA6", Color::systemRed());
  QWidget* window = widgetForPanel(*hud->panel);
  ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }));
  const Window id = static_cast<Window>(window->winId());
  EXPECT_EQ(x.text(id, "WM_WINDOW_ROLE"), "hud");

  const std::string longText = "please open the door and turn on the light in the kitchen and in the hall";
  auto nameIs = [&](const std::string& name) {
    const bool named = waitUntil([&] { return x.text(id, "_NET_WM_NAME") == name; }, 3000);
    EXPECT_EQ(window->accessibleName().toStdString(), name);
    return named;
  };
  struct Step {
    std::string label, name;
  };
  const Step steps[] = {
      {"Listening\xE2\x80\xA6", "Listening\xE2\x80\xA6"},
      {longText, longText},              // whole, where the label shows only its end
      {"50% [*] done", "50% [*] done"},  // not Qt's mark of unsaved changes
      {"", "hud"},
      {"words", "words"},
  };
  for (const Step& step : steps) {
    hud->update(step.label);
    EXPECT_TRUE(nameIs(step.name)) << x.text(id, "_NET_WM_NAME");
  }
  EXPECT_NE(shownText(*hud->label), longText);

  auto second = platform.windows().makeLabel("second");
  hud->panel->contentView()->addSubview(second);
  EXPECT_TRUE(nameIs("hud")) << x.text(id, "_NET_WM_NAME");
  second->removeFromSuperview();
  EXPECT_TRUE(nameIs("words")) << x.text(id, "_NET_WM_NAME");
  hud->hide();
}

}  // namespace
}  // namespace mv::desktop
