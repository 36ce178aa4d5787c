// The status item and its menu: a pure function of the settings, the recognizer's locales with
// their display names, the current locale and the login-item status, rebuilt whole after every
// action that changes one of them.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/controller.h"
#include "text/unicode.h"

namespace mv {

namespace {

// Seconds. buildMenu prints them with two decimals, so a choice finer than a hundredth would show
// a rounded title.
constexpr double kHoldTimes[] = {0.25, 0.35, 0.5, 0.75};

// `value` is what the setting stores and what buildMenu compares with prefs_.insertMode(); `title`
// is only shown. Renaming a value would leave settings stored earlier without a check mark.
struct InsertMethod {
  const char* value;
  const char* title;
};
constexpr InsertMethod kInsertMethods[] = {{"paste", "Paste (fast)"},
                                           {"type", "Type keystrokes (for apps that block paste)"}};

// Brings both spellings of a locale identifier to one form for comparing: "en-US" and "en_US" both
// give "en_US". Works on its own copy, so the identifier handed to setLocale keeps its spelling.
std::string underscored(std::string id) {
  std::replace(id.begin(), id.end(), '-', '_');
  return id;
}

// A greyed line without an action, for text that only informs.
MenuItem explanation(std::string title) {
  MenuItem item;
  item.title = std::move(title);
  item.enabled = false;
  return item;
}

MenuItem submenuItem(std::string title, std::shared_ptr<Menu> submenu) {
  MenuItem item;
  item.title = std::move(title);
  item.submenu = std::move(submenu);
  return item;
}

}  // namespace

// The action holds the controller weakly: the controller owns the status item that is given this
// menu, so a strong pointer here could keep the controller alive through its own menu.
// weak_from_this() needs the owning shared_ptr to exist already, so items cannot be built in the
// constructor.
MenuItem Controller::actionItem(std::string title, void (Controller::*action)()) {
  MenuItem item;
  item.title = std::move(title);
  item.action = [weak = weak_from_this(), action](const MenuItem&) {
    if (auto self = weak.lock()) ((*self).*action)();
  };
  return item;
}

// The value travels in the item: the action passes the clicked item on, and the setter reads
// representedObject with std::get_if. The type stored must be the one the setter asks for, double
// for setDelay and std::string for the others; with another type the setting stays as it was.
MenuItem Controller::senderItem(std::string title, void (Controller::*action)(const MenuItem&),
                                MenuItem::Value value) {
  MenuItem item;
  item.title = std::move(title);
  item.representedObject = std::move(value);
  item.action = [weak = weak_from_this(), action](const MenuItem& sender) {
    if (auto self = weak.lock()) ((*self).*action)(sender);
  };
  return item;
}

void Controller::buildMenu() {
  // Later calls keep the item and its icon, so a rebuild does not replace the warning triangle
  // that start() shows while access is missing. The item must be assigned first, since
  // setStatusIcon does nothing without one.
  if (!statusItem) {
    statusItem = platform_.statusBar().statusItem(StatusBar::kSquareLength);
    setStatusIcon("mic");
  }
  auto menu = std::make_shared<Menu>();
  auto& items = menu->items;
  items.push_back(explanation("Hold the scroll wheel and talk"));
  items.push_back(explanation("Release to type \xC2\xB7 Esc to cancel"));
  items.push_back(explanation("Scroll wheel + left click \xE2\x86\x92 key palette"));
  items.push_back(actionItem("Show key palette", &Controller::showPalette));
  items.push_back(MenuItem::separatorItem());

  // The check mark is a snapshot of `on` at build time, which is why an action that changes a
  // setting ends with buildMenu().
  auto toggle = [&](const char* title, void (Controller::*action)(), bool on) {
    MenuItem item = actionItem(title, action);
    item.checked = on;
    items.push_back(std::move(item));
  };
  toggle("Enabled", &Controller::toggleEnabled, prefs_.enabled());
  toggle("Click to focus field under pointer", &Controller::toggleClick, prefs_.clickToFocus());
  toggle("Add space after text", &Controller::toggleSpace, prefs_.addSpace());
  toggle("Sounds", &Controller::toggleSounds, prefs_.sounds());
  // With no choice to offer, the line is checked but greyed, and the stored flag is left alone.
  if (platform_.speech().alwaysOnDevice()) {
    MenuItem item = explanation("Private on-device recognition");
    item.checked = true;
    items.push_back(std::move(item));
  } else {
    toggle("Private on-device recognition", &Controller::toggleOnDevice, prefs_.onDevice());
  }
  // Decides two parts of the menu: the history entries here and the "paste" method below.
  // ClipboardHistory::poll() records nothing on an unshared pasteboard, so a switch for it would
  // have no effect.
  const bool sharedPasteboard = platform_.pasteboard().sharedWithApplications();
  if (sharedPasteboard) {
    toggle("Clipboard history (items expire after 30 min)", &Controller::toggleClipHistory, prefs_.clipHistory());
    items.push_back(actionItem("Clear clipboard history", &Controller::clearClipHistory));
  } else {
    items.push_back(explanation("Clipboard history (not on this desktop)"));
  }

  auto holdMenu = std::make_shared<Menu>();
  const double holdDelay = prefs_.holdDelay();
  for (double choice : kHoldTimes) {
    char title[32];
    std::snprintf(title, sizeof title, "%.2fs", choice);
    MenuItem item = senderItem(title, &Controller::setDelay, choice);
    // Compares with a tolerance, as a delay may come back from the store slightly off: 0.3504
    // still checks 0.35. The choices lie at least 0.1 apart, so no two are checked together; a
    // delay of 0.4 checks none.
    item.checked = std::fabs(holdDelay - choice) < 0.001;
    holdMenu->items.push_back(std::move(item));
  }
  items.push_back(submenuItem("Hold time", holdMenu));

  auto modeMenu = std::make_shared<Menu>();
  const std::string mode = prefs_.insertMode();
  for (const InsertMethod& method : kInsertMethods) {
    MenuItem item = senderItem(method.title, &Controller::setMode, std::string(method.value));
    item.checked = mode == method.value;
    // Without the desktop's clipboard, text is typed whatever the setting says.
    if (!sharedPasteboard && std::string_view(method.value) == "paste") {
      // Only the entry changes, not the setting: if "paste" is stored, its check mark stays.
      item.title = "Paste (not on this desktop: typed)";
      item.enabled = false;
      item.action = nullptr;
    }
    modeMenu->items.push_back(std::move(item));
  }
  items.push_back(submenuItem("Insert method", modeMenu));
  // A speech service without models to choose from gets no submenu.
  if (std::vector<SpeechModelChoice> choices = platform_.speech().modelChoices(); !choices.empty())
    items.push_back(submenuItem("Speech model", makeSpeechModelMenu(choices)));
  items.push_back(submenuItem("Language", makeLanguageMenu()));
  items.push_back(MenuItem::separatorItem());

  // Read from the system's login items, not from the settings. Any status other than kEnabled
  // shows unchecked, and toggleLogin then registers.
  toggle("Start at login", &Controller::toggleLogin,
         platform_.loginItems().status() == LoginItemStatus::kEnabled);
  items.push_back(actionItem(platform_.words().inputAccessMenuTitle(), &Controller::openAX));
  items.push_back(MenuItem::separatorItem());
  MenuItem quitItem = actionItem("Quit Murmurvane", &Controller::quit);
  quitItem.keyEquivalent = "q";
  items.push_back(std::move(quitItem));

  statusItem->setMenu(std::move(menu));
}

// Pairs each supported locale with its display name, sorts by name and checks the one in use.
std::shared_ptr<Menu> Controller::makeLanguageMenu() {
  LocaleService& locale = platform_.locale();
  const std::string current = locale.currentIdentifier();
  struct Pair {
    std::string id, name;
  };
  std::vector<Pair> pairs;
  for (std::string& id : platform_.speech().supportedLocales()) {
    // Must come before `id` is moved from on the next line. A locale without a display name is
    // listed under its identifier.
    std::string name = locale.displayName(id).value_or(id);
    pairs.push_back({std::move(id), std::move(name)});
  }
  // Plain strings after NFC, no case folding or collation; equal names keep the platform's order.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& a, const Pair& b) { return text::compareNFC(a.name, b.name) < 0; });

  std::optional<std::string> stored = platform_.defaults().stringForKey("localeID");
  // Without a stored choice the current locale is checked. If the result is not among the
  // supported locales, no entry is.
  const std::string chosen = underscored(stored ? *stored : current);
  auto menu = std::make_shared<Menu>();
  for (Pair& pair : pairs) {
    MenuItem item = senderItem(pair.name, &Controller::setLocale, pair.id);
    item.checked = underscored(pair.id) == chosen;
    menu->items.push_back(std::move(item));
  }
  return menu;
}

// Check marks and availability come from the service's choices, not from the settings. An
// unavailable model stays listed, greyed and without an action.
std::shared_ptr<Menu> Controller::makeSpeechModelMenu(const std::vector<SpeechModelChoice>& choices) {
  auto menu = std::make_shared<Menu>();
  for (const SpeechModelChoice& choice : choices) {
    MenuItem item = senderItem(choice.title, &Controller::setSpeechModel, choice.id);
    item.checked = choice.chosen;
    item.enabled = choice.enabled;
    if (!choice.enabled) item.action = nullptr;
    menu->items.push_back(std::move(item));
  }
  return menu;
}

// Passes true where start() passes false: here the user asked for the model, so it may be fetched.
// The setting is not written here; modelNotice() stores the model once the service reports it as
// chosen.
void Controller::setSpeechModel(const MenuItem& sender) {
  if (const std::string* value = std::get_if<std::string>(&sender.representedObject))
    platform_.speech().chooseModel(*value, true);
  buildMenu();
}

// Also called without a notice; then only the setting and the menu are brought up to date and the
// HUD is left alone.
void Controller::modelNotice(const std::optional<SpeechModelNotice>& notice) {
  // The setting follows the model that serves, so the next start uses it again.
  for (const SpeechModelChoice& choice : platform_.speech().modelChoices()) {
    // Compared first, so that a notice which changes nothing, such as one more progress step,
    // writes nothing to the store.
    if (choice.chosen && choice.id != prefs_.speechModel()) prefs_.setSpeechModel(choice.id);
  }
  buildMenu();
  // A recording keeps the HUD; the menu entry still shows the download's progress.
  if (!notice || gestures_.recording() || dictation->stopPending()) return;
  switch (notice->kind) {
    case SpeechModelNotice::Kind::kProgress:
      // Progress changes the text of a panel already on screen; the first notice, or one after the
      // panel has gone, shows it anew.
      if (hud->panel && hud->panel->isVisible()) {
        hud->update(notice->text);
      } else {
        hud->show(notice->text, Color::systemBlue());
      }
      break;
    case SpeechModelNotice::Kind::kReady:
      hud->flash(notice->text, Color::systemGreen());
      break;
    case SpeechModelNotice::Kind::kFailed:
      hud->flash(notice->text, Color::systemOrange());
      break;
  }
}

// For plain on/off settings. The new value is stored before the rebuild, because buildMenu() reads
// the check marks back from prefs_.
void Controller::toggleSwitch(const char* key) {
  prefs_.setFlag(key, !prefs_.flag(key));
  buildMenu();
}

void Controller::toggleEnabled() { toggleSwitch("enabled"); }
void Controller::toggleClick() { toggleSwitch("clickToFocus"); }
void Controller::toggleSpace() { toggleSwitch("addSpace"); }
void Controller::toggleSounds() { toggleSwitch("sounds"); }
void Controller::toggleOnDevice() { toggleSwitch("onDevice"); }

void Controller::toggleClipHistory() {
  prefs_.setClipHistory(!prefs_.clipHistory());
  // Reads the value just written: switching the history off also drops what it holds, while
  // switching it on starts from what is copied next.
  if (!prefs_.clipHistory()) clipboardHistory->clear();
  buildMenu();
}

// No rebuild, as the menu shows nothing that depends on the entries.
void Controller::clearClipHistory() { clipboardHistory->clear(); }

void Controller::setDelay(const MenuItem& sender) {
  if (const double* value = std::get_if<double>(&sender.representedObject)) prefs_.setHoldDelay(*value);
  buildMenu();
}

void Controller::setMode(const MenuItem& sender) {
  if (const std::string* value = std::get_if<std::string>(&sender.representedObject)) prefs_.setInsertMode(*value);
  buildMenu();
}

void Controller::setLocale(const MenuItem& sender) {
  if (const std::string* value = std::get_if<std::string>(&sender.representedObject)) prefs_.setLocaleID(*value);
  buildMenu();
}

void Controller::toggleLogin() {
  LoginItems& login = platform_.loginItems();
  // Either call returns a value only on failure. The rebuild below asks for the status again, so
  // after a failed attempt the check mark shows the real state, not the wished one.
  auto failure = login.status() == LoginItemStatus::kEnabled ? login.unregisterItem() : login.registerItem();
  if (failure) hud->flash(platform_.words().loginItemFailure(*failure), Color::systemOrange());
  buildMenu();
}

void Controller::openAX() {
  std::string url = platform_.workspace().accessibilitySettingsURL();
  // An empty URL means there is no settings page to open, and the click does nothing.
  if (!url.empty()) platform_.workspace().openURL(url);
}

void Controller::showPalette() { palette.show(); }

void Controller::quit() { platform_.application().terminate(); }

}  // namespace mv
