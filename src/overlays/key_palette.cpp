/*
 * Lays out a board of keys in a non-activating panel and turns clicks on them into key strokes.
 * The constructor walks the board once and gives each key a view and a press handler: strokes go
 * to keyAction(), modifiers to latch(), the others to onPaste or hide(). latch() moves modifiers
 * between oneShot and locked; keyAction() adds both to the stroke it posts, then spends oneShot.
 * These changes end in refreshModifiers(), which tints the modifier keys and, through
 * refreshKeys(), enables or disables the stroke keys. While the panel is shown, focus changes run
 * refreshKeys() too.
 */
#include "overlays/key_palette.h"

#include "output/inserter.h"
#include "overlays/floating_panels.h"
#include "overlays/placement.h"
#include "overlays/view_identifiers.h"

namespace mv {

namespace {

constexpr Modifiers kShift = Modifier::kShift;
constexpr Modifiers kCtrl = Modifier::kCtrl;
constexpr Modifiers kAlt = Modifier::kAlt;
constexpr Modifiers kCommand = Modifier::kCommand;
// Fits five rows exactly: 2 * 10 padding + 5 * 34 keys + 4 * 6 gaps = 214. Another row on the
// board needs another 40 points here.
constexpr double kPanelHeight = 214;

constexpr Color kIdle = Color::white(0.1);
constexpr Color kEnter = Color::systemBlue(0.45);
constexpr Color kPaste = Color::systemGreen(0.35);
constexpr Color kClose = Color::systemRed(0.35);
constexpr Color kArmed = Color::systemYellow(0.45);
constexpr Color kLocked = Color::systemOrange(0.75);

KeyPalette::Key key(const char* title, Key stroke, Modifiers modifiers, bool repeats) {
  return {title, KeyPalette::KeyAction{stroke, modifiers}, repeats};
}
KeyPalette::Key modifier(const char* title, Modifiers modifiers) {
  return {title, KeyPalette::ModifierAction{modifiers}, false};
}

}  // namespace

const std::vector<std::vector<KeyPalette::Key>>& KeyPalette::board() {
  // Built on first use and copied into each palette's rows. Rows run from the top down. For
  // strokes and modifiers the title is only a proposal handed to Words, which supplies the
  // caption.
  static const std::vector<std::vector<Key>> kBoard = {
      {key("Esc", mv::Key::kEscape, {}, false), key("Tab", mv::Key::kTab, {}, true),
       key("\xE2\x87\xA7Tab", mv::Key::kTab, kShift, true), key("\xE2\x8C\xAB Delete", mv::Key::kBackspace, {}, true),
       key("\xE2\x8C\xA5\xE2\x8C\xAB Word", mv::Key::kBackspace, kAlt, true), key("\xE2\x8C\xA6", mv::Key::kDelete, {}, true),
       Key{"\xE2\x9C\x95", CloseAction{}, false}},
      {modifier("\xE2\x87\xA7 Shift", kShift), modifier("\xE2\x8C\x98 Cmd", kCommand),
       modifier("\xE2\x8C\xA5 Opt", kAlt), modifier("\xE2\x8C\x83 Ctrl", kCtrl), key("Space", mv::Key::kSpace, {}, true),
       key("\xE2\x86\xA9 Enter", mv::Key::kReturn, {}, false)},
      {key("\xE2\x86\x90", mv::Key::kLeft, {}, true), key("\xE2\x86\x91", mv::Key::kUp, {}, true),
       key("\xE2\x86\x93", mv::Key::kDown, {}, true), key("\xE2\x86\x92", mv::Key::kRight, {}, true),
       key("Line start", mv::Key::kLeft, kCommand, false), key("Line end", mv::Key::kRight, kCommand, false)},
      {key("Select all", mv::Key::kA, kCommand, false), key("Cut", mv::Key::kX, kCommand, false),
       key("Copy", mv::Key::kC, kCommand, false), Key{"Paste\xE2\x80\xA6", PasteAction{}, false},
       key("Undo", mv::Key::kZ, kCommand, true), key("Redo", mv::Key::kZ, kShift | kCommand, true)},
      {key("Switch app", mv::Key::kTab, kCommand, false), key("Spotlight", mv::Key::kSpace, kCommand, false),
       key("New tab", mv::Key::kT, kCommand, false), key("Close tab", mv::Key::kW, kCommand, false),
       key("Save", mv::Key::kS, kCommand, false), key("Find", mv::Key::kF, kCommand, false)},
  };
  return kBoard;
}

KeyPalette::KeyPalette(Platform& platform, Inserter& inserter)
    : rows(board()), platform_(platform), inserter_(inserter), self_(std::make_shared<KeyPalette*>(this)) {
  WindowSystem& ws = platform.windows();
  panel = makePalettePanel(ws, Rect{{0, 0}, {width, kPanelHeight}});
  configureFloatingPanel(*panel, view_id::kPalette, window_level::kStatus,
                         collection_behavior::kCanJoinAllSpaces | collection_behavior::kFullScreenAuxiliary);
  panel->setMovableByWindowBackground(true);
  panel->setBecomesKeyOnlyIfNeeded(true);
  auto content = makeDarkBackground(ws, Rect{{0, 0}, {width, kPanelHeight}}, 14);
  panel->setContentView(content);

  // The handlers capture this token instead of `this`, so one that runs after the palette is gone
  // fails to lock it and does nothing.
  std::weak_ptr<KeyPalette*> weak = self_;
  const Words& words = platform.words();
  // The sticky modifiers the desktop has, in board order.
  std::vector<Words::Modifier> programs;
  for (const auto& row : rows) {
    for (const Key& k : row) {
      if (const auto* m = std::get_if<ModifierAction>(&k.action)) programs.push_back({k.title, m->modifiers});
    }
  }
  // All the board's modifiers are passed at once, so the answer is matched to the keys by
  // position, with nextModifier counting modifier keys across rows.
  const std::vector<Words::Modifier> modifiers = words.modifierKeys(programs);
  size_t nextModifier = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const double n = static_cast<double>(row.size());
    // The keys of a row share equally what padding and gaps leave: seven keys get (460 - 20 - 36)
    // / 7, about 57.7 points each, six get (460 - 20 - 30) / 6, about 68.3.
    const double w = (width - 2 * pad - gap * (n - 1)) / n;
    // y grows upwards, so row 0 lies highest, at 214 - 10 - 34 = 170, and row 4 ends on the bottom
    // padding, at 214 - 10 - 170 - 24 = 10.
    const double y = kPanelHeight - pad - rowH * static_cast<double>(i + 1) - gap * static_cast<double>(i);
    for (size_t j = 0; j < row.size(); ++j) {
      const Key& k = row[j];
      Rect frame{{pad + (w + gap) * static_cast<double>(j), y}, {w, rowH}};
      std::string caption = k.title;
      const auto* stroke = std::get_if<KeyAction>(&k.action);
      Modifiers sticky;
      if (stroke) {
        caption = words.keyCaption(stroke->key, stroke->modifiers, k.title);
      } else if (const auto* m = std::get_if<ModifierAction>(&k.action)) {
        sticky = m->modifiers;
        // If Words returns fewer modifiers than the board has, the remaining keys keep the board's
        // title and modifier.
        if (nextModifier < modifiers.size()) {
          caption = modifiers[nextModifier].caption;
          sticky = modifiers[nextModifier].modifiers;
        }
        ++nextModifier;
      }
      auto view = KeyView::create(platform, caption, frame, TextAlignment::kCenter);
      view->repeats = k.repeats;
      if (const auto* a = stroke) {
        // The action is copied, so the handler holds no pointer into rows. The click count is
        // ignored: each press of a fast series posts a stroke.
        view->onPress = [weak, a = *a](int64_t) {
          if (auto p = weak.lock()) (*p)->keyAction(a.key, a.modifiers);
        };
        if (a->key == mv::Key::kReturn) view->setTint(kEnter);
        strokeViews_.emplace_back(*a, view);
      } else if (std::holds_alternative<ModifierAction>(k.action)) {
        // Latches the modifier that came back from Words, which may differ from the board's, so
        // that the key does what its caption says.
        view->onPress = [weak, sticky](int64_t clicks) {
          if (auto p = weak.lock()) (*p)->latch(sticky, clicks);
        };
        modifierViews.emplace_back(sticky, view);
      } else if (std::holds_alternative<PasteAction>(k.action)) {
        view->setTint(kPaste);
        view->onPress = [weak](int64_t) {
          // onPaste is looked up at each press, so it can be assigned after construction; while it
          // is empty the key does nothing.
          if (auto p = weak.lock(); p && (*p)->onPaste) (*p)->onPaste();
        };
      } else {
        view->setTint(kClose);
        view->onPress = [weak](int64_t) {
          if (auto p = weak.lock()) (*p)->hide();
        };
      }
      content->addSubview(view->view);
      keys_.push_back(std::move(view));
    }
  }
}

void KeyPalette::keyAction(mv::Key key, Modifiers modifiers) {
  // Posted before oneShot is cleared, since the stroke needs it. With Shift armed, the Undo key
  // posts Z with Command and Shift, and its next press posts Z with Command alone.
  inserter_.postKey(key, modifiers | oneShot | locked);
  if (!oneShot.empty()) {
    oneShot = {};
    refreshModifiers();
  }
}

void KeyPalette::refreshKeys() {
  EventPoster& poster = platform_.eventPoster();
  for (auto& [action, view] : strokeViews_) {
    // Asks about the very combination keyAction() would post, so arming a modifier can change
    // which keys are enabled.
    view->setEnabled(poster.takesKeyStroke(action.key, action.modifiers | oneShot | locked));
  }
}

void KeyPalette::latch(Modifiers m, int64_t clickCount) {
  // When a double click arrives as counts 1 and 2, the first press arms the modifier and the
  // second moves it to locked. On a locked modifier the first press releases it and the second
  // locks it again. A third quick press leaves it locked.
  if (clickCount >= 2) {
    oneShot = oneShot.without(m);
    locked |= m;
  } else if (!oneShot.intersects(m) && !locked.intersects(m)) {
    oneShot |= m;
  } else {
    // A single click releases the modifier whether it was armed or locked.
    oneShot = oneShot.without(m);
    locked = locked.without(m);
  }
  refreshModifiers();
}

void KeyPalette::refreshModifiers() {
  refreshKeys();
  for (auto& [sticky, view] : modifierViews) {
    if (locked.includes(sticky)) {
      view->setTint(kLocked);
    } else if (oneShot.includes(sticky)) {
      view->setTint(kArmed);
    } else {
      view->setTint(kIdle);
    }
  }
}

void KeyPalette::show() {
  Point m = platform_.screens().mouseLocation();
  Size size = panel->frame().size;
  Point origin{m.x - size.width * 0.5, m.y - size.height - 28};
  if (auto screen = screenUnderPointer(platform_.screens(), m)) {
    const Rect& v = screen->visibleFrame;
    // Too little room below, so the panel goes above the pointer: with v.minY() at 0 and the
    // pointer at 200, 200 - 214 - 28 = -42 becomes 228. This must precede the clamp, which would
    // otherwise push the panel up over the pointer.
    if (origin.y < v.minY() + 8) origin.y = m.y + 28;
    origin = clampIntoVisibleFrame(origin, size, v);
  }
  panel->setFrameOrigin(origin);
  // No focus watch runs while the panel is hidden, so the enabled states may be out of date by
  // now.
  refreshKeys();
  std::weak_ptr<KeyPalette*> weak = self_;
  platform_.eventPoster().watchFocus([weak] {
    if (auto p = weak.lock()) (*p)->refreshKeys();
  });
  panel->orderFrontRegardless();
}

void KeyPalette::hide() {
  // Without this, focus changes would go on refreshing the keys of a hidden panel.
  platform_.eventPoster().watchFocus(nullptr);
  // Dropped so that a modifier left locked does not alter the first stroke after the next show().
  oneShot = {};
  locked = {};
  refreshModifiers();
  panel->orderOut();
}

void KeyPalette::toggle() {
  if (isVisible()) {
    hide();
  } else {
    show();
  }
}

}  // namespace mv
