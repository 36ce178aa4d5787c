#include "overlays/key_palette.h"

#include "output/inserter.h"
#include "overlays/floating_panels.h"
#include "overlays/placement.h"
#include "overlays/view_identifiers.h"

namespace mv {

namespace {

using namespace event_flags;
constexpr double kPanelHeight = 214;
constexpr uint16_t kReturnKeyCode = 36;

constexpr Color kIdle = Color::white(0.1);
constexpr Color kEnter = Color::systemBlue(0.45);
constexpr Color kPaste = Color::systemGreen(0.35);
constexpr Color kClose = Color::systemRed(0.35);
constexpr Color kArmed = Color::systemYellow(0.45);
constexpr Color kLocked = Color::systemOrange(0.75);

KeyPalette::Key key(const char* title, uint16_t code, uint64_t flags, bool repeats) {
  return {title, KeyPalette::KeyAction{code, flags}, repeats};
}
KeyPalette::Key modifier(const char* title, uint64_t flags) { return {title, KeyPalette::ModifierAction{flags}, false}; }

}  // namespace

const std::vector<std::vector<KeyPalette::Key>>& KeyPalette::board() {
  static const std::vector<std::vector<Key>> kBoard = {
      {key("Esc", 53, 0, false), key("Tab", 48, 0, true), key("\xE2\x87\xA7Tab", 48, kShift, true),
       key("\xE2\x8C\xAB Delete", 51, 0, true), key("\xE2\x8C\xA5\xE2\x8C\xAB Word", 51, kAlternate, true),
       key("\xE2\x8C\xA6", 117, 0, true), Key{"\xE2\x9C\x95", CloseAction{}, false}},
      {modifier("\xE2\x87\xA7 Shift", kShift), modifier("\xE2\x8C\x98 Cmd", kCommand),
       modifier("\xE2\x8C\xA5 Opt", kAlternate), modifier("\xE2\x8C\x83 Ctrl", kControl), key("Space", 49, 0, true),
       key("\xE2\x86\xA9 Enter", 36, 0, false)},
      {key("\xE2\x86\x90", 123, 0, true), key("\xE2\x86\x91", 126, 0, true), key("\xE2\x86\x93", 125, 0, true),
       key("\xE2\x86\x92", 124, 0, true), key("Line start", 123, kCommand, false),
       key("Line end", 124, kCommand, false)},
      {key("Select all", 0, kCommand, false), key("Cut", 7, kCommand, false), key("Copy", 8, kCommand, false),
       Key{"Paste\xE2\x80\xA6", PasteAction{}, false}, key("Undo", 6, kCommand, true),
       key("Redo", 6, kShift | kCommand, true)},
      {key("Switch app", 48, kCommand, false), key("Spotlight", 49, kCommand, false),
       key("New tab", 17, kCommand, false), key("Close tab", 13, kCommand, false), key("Save", 1, kCommand, false),
       key("Find", 3, kCommand, false)},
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

  std::weak_ptr<KeyPalette*> weak = self_;
  const Words& words = platform.words();
  // The sticky modifiers the desktop has, in board order.
  std::vector<Words::Modifier> programs;
  for (const auto& row : rows) {
    for (const Key& k : row) {
      if (const auto* m = std::get_if<ModifierAction>(&k.action)) programs.push_back({k.title, m->flags});
    }
  }
  const std::vector<Words::Modifier> modifiers = words.modifierKeys(programs);
  size_t nextModifier = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const double n = static_cast<double>(row.size());
    const double w = (width - 2 * pad - gap * (n - 1)) / n;
    const double y = kPanelHeight - pad - rowH * static_cast<double>(i + 1) - gap * static_cast<double>(i);
    for (size_t j = 0; j < row.size(); ++j) {
      const Key& k = row[j];
      Rect frame{{pad + (w + gap) * static_cast<double>(j), y}, {w, rowH}};
      std::string caption = k.title;
      const auto* stroke = std::get_if<KeyAction>(&k.action);
      uint64_t modifierFlags = 0;
      if (stroke) {
        caption = words.keyCaption(stroke->keycode, stroke->flags, k.title);
      } else if (const auto* m = std::get_if<ModifierAction>(&k.action)) {
        modifierFlags = m->flags;
        if (nextModifier < modifiers.size()) {
          caption = modifiers[nextModifier].caption;
          modifierFlags = modifiers[nextModifier].flags;
        }
        ++nextModifier;
      }
      auto view = KeyView::create(platform, caption, frame, TextAlignment::kCenter);
      view->repeats = k.repeats;
      if (const auto* a = stroke) {
        view->onPress = [weak, a = *a](int64_t) {
          if (auto p = weak.lock()) (*p)->keyAction(a.keycode, a.flags);
        };
        if (a->keycode == kReturnKeyCode) view->setTint(kEnter);
        strokeViews_.emplace_back(*a, view);
      } else if (std::holds_alternative<ModifierAction>(k.action)) {
        view->onPress = [weak, flags = modifierFlags](int64_t clicks) {
          if (auto p = weak.lock()) (*p)->latch(flags, clicks);
        };
        modifierViews.emplace_back(modifierFlags, view);
      } else if (std::holds_alternative<PasteAction>(k.action)) {
        view->setTint(kPaste);
        view->onPress = [weak](int64_t) {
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

void KeyPalette::keyAction(uint16_t keycode, uint64_t flags) {
  inserter_.postKey(keycode, flags | oneShot | locked);
  if (oneShot != 0) {
    oneShot = 0;
    refreshModifiers();
  }
}

void KeyPalette::refreshKeys() {
  EventPoster& poster = platform_.eventPoster();
  for (auto& [action, view] : strokeViews_) view->setEnabled(poster.takesKeyStroke(action.keycode, action.flags | oneShot | locked));
}

void KeyPalette::latch(uint64_t m, int64_t clickCount) {
  if (clickCount >= 2) {
    oneShot &= ~m;
    locked |= m;
  } else if (!(oneShot & m) && !(locked & m)) {
    oneShot |= m;
  } else {
    oneShot &= ~m;
    locked &= ~m;
  }
  refreshModifiers();
}

void KeyPalette::refreshModifiers() {
  refreshKeys();
  for (auto& [flags, view] : modifierViews) {
    if ((locked & flags) == flags) {
      view->setTint(kLocked);
    } else if ((oneShot & flags) == flags) {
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
    if (origin.y < v.minY() + 8) origin.y = m.y + 28;
    origin = clampIntoVisibleFrame(origin, size, v);
  }
  panel->setFrameOrigin(origin);
  refreshKeys();
  std::weak_ptr<KeyPalette*> weak = self_;
  platform_.eventPoster().watchFocus([weak] {
    if (auto p = weak.lock()) (*p)->refreshKeys();
  });
  panel->orderFrontRegardless();
}

void KeyPalette::hide() {
  platform_.eventPoster().watchFocus(nullptr);
  oneShot = 0;
  locked = 0;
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
