/*
 * Turns scenario lines into actions on the simulated platform. For each line, runLine() parses the
 * text, and execute() looks the command up in a table, checks its time and has a parser build a
 * closure from the arguments. Setup closures run at once. The first timed line, or `end`, launches
 * the program, and from then on a line moves the platform to its time before its closure runs.
 * Faults in a line travel as ScenarioError up to run(), which adds the line number. A hook on the
 * platform compares the clipboard history with the last snapshot and traces the differences.
 */
#include "platform/sim/scenario_runner.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "app/app_delegate.h"
#include "platform/sim/pasteboard_items.h"
#include "platform/sim/scenario_codes.h"
#include "text/unicode.h"

namespace mv::sim {

namespace {
struct MouseCommand {
  EventKind kind;
  Button button;
};

// The names here must cover every command that commands() routes to parseMouse(). That method
// looks them up with at(), and a missing name would throw std::out_of_range, which run() does not
// catch.
const std::map<std::string, MouseCommand, std::less<>> kMouseCommands = {
    {"middle-down", {EventKind::kButtonDown, Button::kMiddle}},
    {"middle-up", {EventKind::kButtonUp, Button::kMiddle}},
    {"middle-drag", {EventKind::kDrag, Button::kMiddle}},
    {"left-down", {EventKind::kButtonDown, Button::kLeft}},
    {"left-up", {EventKind::kButtonUp, Button::kLeft}},
};
}  // namespace

ScenarioRunner::ScenarioRunner(std::ostream& out) : platform_(out) {}

// Defined here because the header only forward-declares AppDelegate, and unique_ptr needs the
// complete type to delete it. delegate_ is declared after platform_, so the program is destroyed
// before the platform it refers to.
ScenarioRunner::~ScenarioRunner() = default;

// Maps each command name to when it may appear and which parser reads it. Several names share a
// parser, which gets the name as an argument to tell them apart. `end` is not in the table, since
// runLine() handles it before the lookup.
const std::map<std::string, ScenarioRunner::Command, std::less<>>& ScenarioRunner::commands() {
  static const std::map<std::string, Command, std::less<>> table = {
      {"set", {When::kSetup, &ScenarioRunner::parseSet}},
      {"screen", {When::kSetup, &ScenarioRunner::parseScreen}},
      {"no-screens", {When::kSetup, &ScenarioRunner::parseNoScreens}},
      {"trusted", {When::kSetup, &ScenarioRunner::parseTrusted}},
      {"tap-fails", {When::kSetup, &ScenarioRunner::parseTapFails}},
      {"current-locale", {When::kSetup, &ScenarioRunner::parseCurrentLocale}},
      {"locale-name", {When::kSetup, &ScenarioRunner::parseLocaleName}},
      {"locales", {When::kSetup, &ScenarioRunner::parseLocales}},
      {"recognizer", {When::kSetup, &ScenarioRunner::parseRecognizer}},
      {"on-device", {When::kSetup, &ScenarioRunner::parseOnDevice}},
      {"engine-fails", {When::kSetup, &ScenarioRunner::parseEngineFails}},
      {"login", {When::kSetup, &ScenarioRunner::parseLogin}},
      {"login-fails", {When::kSetup, &ScenarioRunner::parseLoginFails}},
      {"pointer", {When::kBoth, &ScenarioRunner::parsePointer}},
      {"middle-down", {When::kTimed, &ScenarioRunner::parseMouse}},
      {"middle-up", {When::kTimed, &ScenarioRunner::parseMouse}},
      {"middle-drag", {When::kTimed, &ScenarioRunner::parseMouse}},
      {"left-down", {When::kTimed, &ScenarioRunner::parseMouse}},
      {"left-up", {When::kTimed, &ScenarioRunner::parseMouse}},
      {"button-down", {When::kTimed, &ScenarioRunner::parseButton}},
      {"button-up", {When::kTimed, &ScenarioRunner::parseButton}},
      {"key-down", {When::kTimed, &ScenarioRunner::parseKeyDown}},
      {"tap-disabled", {When::kTimed, &ScenarioRunner::parseTapDisabled}},
      {"trust", {When::kTimed, &ScenarioRunner::parseTrust}},
      {"dump", {When::kTimed, &ScenarioRunner::parseDump}},
      {"partial", {When::kTimed, &ScenarioRunner::parseRecognition}},
      {"final", {When::kTimed, &ScenarioRunner::parseRecognition}},
      {"recognition-error", {When::kTimed, &ScenarioRunner::parseRecognition}},
      {"buffer", {When::kTimed, &ScenarioRunner::parseBuffer}},
      {"buffer-no-float", {When::kTimed, &ScenarioRunner::parseBuffer}},
      {"microphone-lost", {When::kTimed, &ScenarioRunner::parseMicrophoneLost}},
      {"menu", {When::kTimed, &ScenarioRunner::parseMenu}},
      {"press", {When::kTimed, &ScenarioRunner::parsePress}},
      {"release", {When::kTimed, &ScenarioRunner::parsePress}},
      {"click", {When::kTimed, &ScenarioRunner::parsePress}},
      {"copy", {When::kTimed, &ScenarioRunner::parseCopy}},
      {"clear-pasteboard", {When::kTimed, &ScenarioRunner::parseClearPasteboard}},
  };
  return table;
}

// Counts blank and comment lines too, so the number in a message matches the line in the file.
// Only ScenarioError is turned into a message; other exceptions pass through to the caller.
int ScenarioRunner::run(std::istream& in, std::ostream& err) {
  std::string text;
  int number = 0;
  while (std::getline(in, text)) {
    ++number;
    try {
      if (runLine(text)) return 0;
    } catch (const ScenarioError& e) {
      err << "murmurvane-sim: line " << number << ": " << e.what() << '\n';
      return 2;
    }
  }
  // Reached only when the input runs out before `end`. The number is that of the last line read,
  // or 0 for empty input.
  err << "murmurvane-sim: line " << number << ": the scenario ends without an end line\n";
  return 2;
}

bool ScenarioRunner::runLine(std::string_view text) {
  if (ended_) throw ScenarioError("the program has ended");
  // The number passed is a placeholder: run() keeps its own count, and a caller that feeds single
  // lines has none.
  auto line = parseLine(text, 0);
  if (!line) return false;
  if (line->command == "end") {
    if (!line->time) throw ScenarioError("end needs a time");
    if (!line->args.empty()) throw ScenarioError("end takes no arguments");
    // Equal times are allowed, so several lines can share one moment and run in the order they are
    // written.
    if (*line->time < lastTime_) throw ScenarioError("time goes backwards");
    // A scenario with nothing but setup lines still launches the program here, so the time up to
    // `end` is played out with it running.
    startProgram();
    lastTime_ = *line->time;
    platform_.advanceTo(*line->time);
    return true;
  }
  execute(*line);
  return false;
}

// The order matters. The hook goes first because traceHistory() dereferences controller_, and
// controller_ is cleared before the delegate that owns its target is destroyed, so controller()
// cannot hand out a dangling pointer.
void ScenarioRunner::endProgram() {
  ended_ = true;
  platform_.setAfterWork(nullptr);
  controller_ = nullptr;
  delegate_.reset();
}

// Checks the line's time against the command and the run so far, parses the arguments, and only
// then changes anything. A line refused in that first part leaves lastTime_ and the program as
// they were.
void ScenarioRunner::execute(const ScenarioLine& line) {
  auto it = commands().find(line.command);
  if (it == commands().end()) throw ScenarioError("unknown command " + line.command);
  const Command& command = it->second;
  if (line.time && command.when == When::kSetup) {
    throw ScenarioError(line.command + " is a setup line and takes no time");
  }
  if (!line.time && command.when == When::kTimed) throw ScenarioError(line.command + " needs a time");
  // This also covers `pointer`, the one command allowed both with and without a time: once the
  // program has started, it needs a time.
  if (!line.time && started_) throw ScenarioError("setup line after the first timed line");
  if (line.time && *line.time < lastTime_) throw ScenarioError("time goes backwards");

  // The whole line is checked before anything runs, so a bad line prints nothing.
  ArgReader args(line.args, line.command);
  // The parser only reads and checks arguments, and returns the work as a closure. Closures
  // capture the values by copy, because the parser's locals are gone by the time they run.
  Action action = (this->*command.parse)(line.command, args);
  args.finish();

  // Setup actions run before the program exists, so it finds all the settings in place when it
  // launches.
  if (!line.time) {
    action();
    return;
  }
  // The launch comes before the move to the line's time. With a first timed line at 2 s, the
  // program is already running while the platform advances to 2 s.
  startProgram();
  lastTime_ = *line.time;
  platform_.advanceTo(*line.time);
  // An action can still throw ScenarioError, for example when no visible key has the wanted title.
  // By then the time has moved on and earlier work may have printed its trace.
  action();
  platform_.settle();
}

// Launches the program once; later calls return at once. controller_ is borrowed from the delegate
// and must be set before the hook is installed, since the hook uses it. The hook is in place
// before applicationDidFinishLaunching(), so history changes made during launch can be traced too.
void ScenarioRunner::startProgram() {
  if (started_) return;
  started_ = true;
  delegate_ = std::make_unique<AppDelegate>(platform_);
  controller_ = delegate_->controller.get();
  platform_.setAfterWork([this] { traceHistory(); });
  delegate_->applicationDidFinishLaunching();
  platform_.settle();
}

// Compares the current entries with seenHistory_ and prints what changed. An entry counts as the
// same one only if key and date both match. With A (date 1) and B (date 2) seen, copying A again
// at 3 prints "remove A" and then "add A". If C comes in instead and the cap pushes A out, "add C"
// is printed before "remove A".
void ScenarioRunner::traceHistory() {
  const auto& entries = controller_->clipboardHistory->entries;
  // Each key is converted to a string once here, because the comparisons below visit the entries
  // many times.
  std::vector<std::string> keys;
  for (const auto& e : entries) keys.push_back(e.key.str());
  auto keyOf = [&](const ClipboardHistory::Entry& e) -> const std::string& {
    // Finds the index from the entry's address, so the argument must be a reference to an element
    // of `entries`. A copy would give a meaningless index.
    return keys[static_cast<size_t>(&e - entries.data())];
  };
  auto same = [&](const SeenEntry& seen, const ClipboardHistory::Entry& e) {
    // Exact comparison of the dates works because the snapshot stores the entry's own double
    // unchanged.
    return seen.key == keyOf(e) && seen.date == e.date;
  };
  auto isCurrent = [&](const SeenEntry& seen) {
    return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return same(seen, e); });
  };
  auto wasSeen = [&](const ClipboardHistory::Entry& e) {
    return std::any_of(seenHistory_.begin(), seenHistory_.end(), [&](const SeenEntry& s) { return same(s, e); });
  };
  Trace& trace = platform_.trace;
  // Emptying the history gives a single line instead of one removal per entry. If both lists are
  // empty, the other branch runs and prints nothing.
  if (entries.empty() && !seenHistory_.empty()) {
    trace.line("history clear");
  } else {
    // An entry replaced by a newer copy of the same content is dropped before the new one comes
    // in; entries pushed out by the cap go after it.
    auto readded = [&](const SeenEntry& s) {
      // Canonical equality is wider than the byte comparison in same(): an accented letter stored
      // as one code point matches the same letter stored as base plus combining mark. The
      // !wasSeen() test demands that the matching entry is new, so an old entry cannot pass for
      // the replacement.
      return std::any_of(entries.begin(), entries.end(),
                         [&](const auto& e) { return text::canonicallyEqual(keyOf(e), s.key) && !wasSeen(e); });
    };
    for (const auto& s : seenHistory_) {
      if (!isCurrent(s) && readded(s)) trace.line("history remove " + Trace::quote(s.key));
    }
    // Goes from back to front, so when several entries are new, the one at the front of the list
    // is announced last.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (!wasSeen(*it)) trace.line("history add " + Trace::quote(keyOf(*it)) + " " + Trace::quote(it->preview));
    }
    for (const auto& s : seenHistory_) {
      // The condition is the complement of the one in the first loop, so each vanished entry is
      // reported exactly once.
      if (!isCurrent(s) && !readded(s)) trace.line("history remove " + Trace::quote(s.key));
    }
  }
  // The snapshot owns copies of the keys, since the entries themselves may be gone by the next
  // call.
  seenHistory_.clear();
  for (const auto& e : entries) seenHistory_.push_back({keyOf(e), e.date});
}

// The way the value is written decides its stored type: bare true becomes a bool, bare 1 a double,
// and "1" or "true" in quotes stays a string. Any other bare word is refused.
ScenarioRunner::Action ScenarioRunner::parseSet(const std::string&, ArgReader& args) {
  std::string key = args.word("key");
  const Token& value = args.any("value");
  DefaultsValue stored;
  if (value.isString()) {
    stored = value.text();
  } else if (value.isBare() && (value.text() == "true" || value.text() == "false")) {
    stored = value.text() == "true";
  } else if (value.isBare() && looksLikeNumber(value.text())) {
    stored = parseNumber(value.text());
  } else {
    throw ScenarioError("set: the value must be true, false, a number or a quoted string");
  }
  return [this, key, stored] { platform_.defaultsStore.set(key, stored); };
}

// Reads eight numbers: X Y W H of the frame, the word `visible`, then X Y W H of the visible part.
// The loops fill the arrays in that order, and the rectangles below rely on it.
ScenarioRunner::Action ScenarioRunner::parseScreen(const std::string&, ArgReader& args) {
  double f[4], v[4];
  for (double& x : f) x = args.number("frame");
  if (!args.accept("visible")) throw ScenarioError("screen: expected visible X Y W H after the frame");
  for (double& x : v) x = args.number("visible frame");
  Screen screen{Rect{{f[0], f[1]}, {f[2], f[3]}}, Rect{{v[0], v[1]}, {v[2], v[3]}}};
  return [this, screen] {
    // The first screen line replaces the default screen.
    if (!screensGiven_) platform_.screenList.list.clear();
    screensGiven_ = true;
    platform_.screenList.list.push_back(screen);
  };
}

// Also drops screens given by earlier lines. A later `screen` line adds to the empty list.
ScenarioRunner::Action ScenarioRunner::parseNoScreens(const std::string&, ArgReader&) {
  return [this] {
    screensGiven_ = true;
    platform_.screenList.list.clear();
  };
}

// Any word other than the two is an error instead of counting as false. `command` is used only in
// the message.
bool ScenarioRunner::readBool(ArgReader& args, const char* command) {
  std::string v = args.word("true or false");
  if (v != "true" && v != "false") throw ScenarioError(std::string(command) + ": expected true or false");
  return v == "true";
}

ScenarioRunner::Action ScenarioRunner::parseTrusted(const std::string&, ArgReader& args) {
  // The capture's initializer runs while the line is parsed, not when the action runs, so a bad
  // word is reported before anything changes. Other parsers below use the same form.
  return [this, on = readBool(args, "trusted")] { platform_.taps.trusted = on; };
}

// Each `locales` line replaces the whole list. A line without identifiers is accepted and leaves
// the list empty.
ScenarioRunner::Action ScenarioRunner::parseLocales(const std::string&, ArgReader& args) {
  std::vector<std::string> ids;
  while (!args.atEnd()) ids.push_back(args.word("locale identifier"));
  return [this, ids] { platform_.speechService.locales = ids; };
}

ScenarioRunner::Action ScenarioRunner::parseRecognizer(const std::string&, ArgReader& args) {
  static const std::map<std::string, SimSpeech::Mode, std::less<>> kModes = {
      {"ok", SimSpeech::Mode::kOk}, {"unavailable", SimSpeech::Mode::kUnavailable}, {"none", SimSpeech::Mode::kNone}};
  auto it = kModes.find(args.word("ok, unavailable or none"));
  if (it == kModes.end()) throw ScenarioError("recognizer: expected ok, unavailable or none");
  return [this, mode = it->second] { platform_.speechService.mode = mode; };
}

ScenarioRunner::Action ScenarioRunner::parseOnDevice(const std::string&, ArgReader& args) {
  return [this, on = readBool(args, "on-device")] { platform_.speechService.onDevice = on; };
}

ScenarioRunner::Action ScenarioRunner::parseEngineFails(const std::string&, ArgReader& args) {
  return [this, message = args.string("message")] { platform_.audioService.startFailure = message; };
}

ScenarioRunner::Action ScenarioRunner::parseLogin(const std::string&, ArgReader& args) {
  static const std::map<std::string, LoginItemStatus, std::less<>> kStatuses = {
      {"enabled", LoginItemStatus::kEnabled},
      {"not-registered", LoginItemStatus::kNotRegistered},
      {"requires-approval", LoginItemStatus::kRequiresApproval},
      {"not-found", LoginItemStatus::kNotFound}};
  auto it = kStatuses.find(args.word("login status"));
  if (it == kStatuses.end()) {
    throw ScenarioError("login: expected enabled, not-registered, requires-approval or not-found");
  }
  return [this, status = it->second] { platform_.loginItemService.current = status; };
}

ScenarioRunner::Action ScenarioRunner::parseLoginFails(const std::string&, ArgReader& args) {
  return [this, message = args.string("message")] { platform_.loginItemService.failure = message; };
}

ScenarioRunner::Action ScenarioRunner::parseTapFails(const std::string&, ArgReader&) {
  return [this] { platform_.taps.failCreation = true; };
}

ScenarioRunner::Action ScenarioRunner::parseCurrentLocale(const std::string&, ArgReader& args) {
  std::string id = args.word("locale identifier");
  return [this, id] { platform_.localeService.current = id; };
}

ScenarioRunner::Action ScenarioRunner::parseLocaleName(const std::string&, ArgReader& args) {
  std::string id = args.word("locale identifier");
  std::string name = args.string("display name");
  // A second line for the same identifier replaces the earlier name.
  return [this, id, name] { platform_.localeService.names.insert_or_assign(id, name); };
}

ScenarioRunner::Action ScenarioRunner::parsePointer(const std::string&, ArgReader& args) {
  // The braces matter: they guarantee that X is read before Y. Ordinary function arguments have no
  // fixed order of evaluation, and ArgReader hands out values in sequence.
  Point p{args.number("X"), args.number("Y")};
  return [this, p] { platform_.screenList.pointer = p; };
}

// The common last step of parseMouse() and parseButton(). Call it only after the coordinates have
// been read, because it takes the optional word `marked` that follows them.
ScenarioRunner::Action ScenarioRunner::deliverEvent(EventKind kind, Point location, Button button,
                                                    ArgReader& args) {
  bool marked = args.accept("marked");
  return [this, kind, location, button, marked] {
    Event e = Event::mouse(kind, location, button);
    e.clickCount = 1;
    if (marked) e.sourceTag = kSyntheticMarker;
    // The pointer moves before the event is delivered, so code that asks for the pointer while
    // handling the event sees the event's own location.
    platform_.screenList.pointer = location;
    platform_.taps.deliver(std::move(e));
  };
}

ScenarioRunner::Action ScenarioRunner::parseMouse(const std::string& command, ArgReader& args) {
  const MouseCommand& m = kMouseCommands.at(command);
  Point p{args.number("X"), args.number("Y")};
  return deliverEvent(m.kind, p, m.button, args);
}

ScenarioRunner::Action ScenarioRunner::parseButton(const std::string& command, ArgReader& args) {
  // 0 would be the left button, which has commands of its own.
  Button button = buttonForNumber(args.integer("button number", 1, 31));
  Point p{args.number("X"), args.number("Y")};
  // The table sends only button-down and button-up here, so anything that is not the first is the
  // second. Button number 2 is the middle button, so `button-down 2` builds the same event as
  // `middle-down`.
  EventKind kind = command == "button-down" ? EventKind::kButtonDown : EventKind::kButtonUp;
  return deliverEvent(kind, p, button, args);
}

ScenarioRunner::Action ScenarioRunner::parseKeyDown(const std::string&, ArgReader& args) {
  int64_t code = args.integer("key code", 0, 0xFFFF);
  bool marked = args.accept("marked");
  // The code is translated while parsing, and one without a named key still produces an event,
  // with no key in it. The pointer is read when the action runs, so the event carries the position
  // at that time.
  return [this, key = keyForCode(code), marked] {
    Event e = Event::keyboard(key, true, platform_.screenList.pointer);
    if (marked) e.sourceTag = kSyntheticMarker;
    platform_.taps.deliver(std::move(e));
  };
}

ScenarioRunner::Action ScenarioRunner::parseTapDisabled(const std::string&, ArgReader& args) {
  std::string why = args.word("timeout or user");
  if (why != "timeout" && why != "user") throw ScenarioError("tap-disabled: expected timeout or user");
  // The two reasons become different event kinds, and the word has already been checked, so the
  // second kind can only mean `user`.
  EventKind kind = why == "timeout" ? EventKind::kTapStalled : EventKind::kTapPreempted;
  return [this, kind] { platform_.taps.disable(kind); };
}

// The timed counterpart of `trusted`: it takes no word and can only turn trust on.
ScenarioRunner::Action ScenarioRunner::parseTrust(const std::string&, ArgReader&) {
  return [this] { platform_.taps.trusted = true; };
}

// An unknown subject is refused while parsing, before the platform moves to the line's time. The
// pasteboard's heading is printed here, while the other dumps print their own.
ScenarioRunner::Action ScenarioRunner::parseDump(const std::string&, ArgReader& args) {
  std::string what = args.word("what to dump");
  if (what == "state") return [this] { dumpState(); };
  if (what == "menu") return [this] { dumpMenu(); };
  if (what == "palette") return [this] { dumpPalette(); };
  if (what == "history") return [this] { dumpHistory(); };
  if (what == "pasteboard") {
    return [this] {
      platform_.trace.line("dump pasteboard");
      platform_.generalPasteboard.dumpPasteboard(platform_.trace);
    };
  }
  throw ScenarioError("dump: unknown " + what);
}

// Exactly one of result and error is set. `partial` and `final` both take a text and differ only
// in the result's final flag; `recognition-error` takes no argument and uses a fixed message.
ScenarioRunner::Action ScenarioRunner::parseRecognition(const std::string& command, ArgReader& args) {
  std::optional<RecognitionResult> result;
  std::optional<RecognitionError> error;
  if (command == "recognition-error") {
    error = RecognitionError{"recognition failed"};
  } else {
    result = RecognitionResult{args.string("text"), command == "final"};
  }
  return [this, result, error] {
    // Whether a recognition task exists depends on what the program has done by then, so this can
    // only be checked when the action runs.
    if (!platform_.speechService.deliver(result, error)) throw ScenarioError("no recognition task was made");
  };
}

ScenarioRunner::Action ScenarioRunner::parseBuffer(const std::string& command, ArgReader& args) {
  // The upper limit of 1 << 20, or 1048576 frames, keeps the value well inside uint32_t.
  auto frames = static_cast<uint32_t>(args.integer("frames", 0, 1 << 20));
  bool withFloat = command == "buffer";
  // `buffer-no-float` has no amplitude argument, so none is read and 0 is passed along.
  float amplitude = withFloat ? static_cast<float>(args.number("amplitude")) : 0;
  return [this, frames, amplitude, withFloat] { platform_.audioService.deliver(frames, amplitude, withFloat); };
}

ScenarioRunner::Action ScenarioRunner::parseMicrophoneLost(const std::string&, ArgReader&) {
  return [this] { platform_.audioService.lose(); };
}

// Chooses an entry by title, or an entry of its submenu when a second title is given. The titles
// are looked up when the action runs, because the program builds and changes its menu as it goes.
ScenarioRunner::Action ScenarioRunner::parseMenu(const std::string&, ArgReader& args) {
  std::string title = args.string("entry title");
  std::optional<std::string> subtitle;
  if (!args.atEnd()) subtitle = args.string("submenu entry title");
  return [this, title, subtitle] {
    auto& item = platform_.statusBarService.item;
    if (!item || !item->menu) throw ScenarioError("there is no menu");
    // Returns the first entry with the title, skipping separators. The reference points into the
    // menu, so the menu must outlive its use.
    auto find = [](const Menu& menu, const std::string& t) -> const MenuItem& {
      for (const MenuItem& entry : menu.items) {
        if (!entry.separator && entry.title == t) return entry;
      }
      throw ScenarioError("no menu entry " + Trace::quote(t));
    };
    std::shared_ptr<Menu> keep = item->menu;  // the action may replace the menu
    const MenuItem* entry = &find(*keep, title);
    if (subtitle) {
      if (!entry->submenu) throw ScenarioError(Trace::quote(title) + " has no submenu");
      entry = &find(*entry->submenu, *subtitle);
    }
    if (!entry->enabled) throw ScenarioError("menu entry " + Trace::quote(entry->title) + " is disabled");
    if (!entry->action) throw ScenarioError("menu entry " + Trace::quote(entry->title) + " does nothing");
    // The action runs from a copy of the entry. Holding the menu keeps the Menu object alive, but
    // its list of items could still change during the call and destroy the function being run.
    MenuItem sender = *entry;
    sender.action(sender);
  };
}

// If several visible keys have the title, the first one in the window system's list is used.
SimView& ScenarioRunner::visibleKey(const std::string& title) {
  std::vector<SimView*> keys = platform_.windowSystem.visibleKeys(title);
  if (keys.empty()) throw ScenarioError("no visible key " + Trace::quote(title));
  return *keys.front();
}

// Serves `press`, `release` and `click`. The action has a down half and an up half: press runs the
// first, release the second and click both. heldKeys_ carries a press over to the line that
// releases it.
ScenarioRunner::Action ScenarioRunner::parsePress(const std::string& command, ArgReader& args) {
  std::string title = args.string("key title");
  int64_t clicks = 1;
  if (command != "release") {
    // looksLikeNumber() also accepts signs and fractions, so further tests follow: clicks=2.0
    // fails on the point, clicks=0 on the minimum, and clicks=1000000 on the limit of six
    // characters.
    if (auto n = args.option("clicks")) {
      // The length first: std::stoll throws for a number beyond its range.
      if (!looksLikeNumber(*n) || n->find('.') != std::string::npos || n->size() > 6 || std::stoll(*n) < 1) {
        throw ScenarioError(command + ": clicks must be a whole number of at least 1");
      }
      clicks = std::stoll(*n);
    }
  }
  const bool down = command != "release", up = command != "press";
  return [this, title, clicks, down, up] {
    SimView* key = nullptr;
    if (down) {
      key = &visibleKey(title);
      auto target = key->mouseTarget();
      key->held = true;
      // Recorded before mouseDown(), whose handler may rebuild the views; `key` is not used after
      // that call. The weak pointer lets a later release notice that the target is gone without
      // keeping it alive.
      heldKeys_.push_back({title, key->weakTarget()});
      target->mouseDown(clicks);
    }
    // A press stops here and leaves its record for a later `release` with the same title. If a
    // title is held more than once, the search below finds the oldest press first.
    if (!up) return;
    // The release goes to the key that got the press, wherever it is now.
    auto it = std::find_if(heldKeys_.begin(), heldKeys_.end(), [&](const HeldKey& h) { return h.title == title; });
    if (it == heldKeys_.end()) throw ScenarioError("release of " + Trace::quote(title) + ", which is not pressed");
    auto target = it->target.lock();
    // The record is removed before the target is tested, so releasing a key that has vanished uses
    // up its press and quietly does nothing.
    heldKeys_.erase(it);
    if (!target) return;
    target->mouseUp();
    // The view that took the press may have been replaced since, so the held mark is cleared on
    // the views now tied to the target, not on a remembered view.
    for (SimView* v : platform_.windowSystem.keysWithTarget(target.get())) v->held = false;
  };
}

namespace {
// Prints one line per entry and calls itself for submenus, indenting by two more spaces per level.
// A checked, disabled entry Quit with key q gives "[x] Quit key=q (disabled)".
void dumpMenuItems(Trace& trace, const Menu& menu, const std::string& indent) {
  for (const MenuItem& item : menu.items) {
    if (item.separator) {
      trace.dumpLine(indent + "---");
      continue;
    }
    std::string text = indent + (item.checked ? "[x] " : "[ ] ") + item.title;
    if (!item.keyEquivalent.empty()) text += " key=" + item.keyEquivalent;
    if (!item.enabled) text += " (disabled)";
    trace.dumpLine(text);
    if (item.submenu) dumpMenuItems(trace, *item.submenu, indent + "  ");
  }
}
}  // namespace

// Relies on controller_ being set, as the other dumps of program state do. That holds because
// `dump` is a timed command, so startProgram() has run by then, and runLine() refuses lines after
// endProgram().
void ScenarioRunner::dumpPalette() {
  const KeyPalette& palette = controller_->palette;
  platform_.trace.line("dump palette");
  // The modifier sets are printed as the scenario format's flag bits: Shift (0x20000) together
  // with Command (0x100000) is 0x120000.
  platform_.trace.dumpLine("visible=" + Trace::boolean(palette.isVisible()) + " oneShot=" + Trace::hex(flagBits(palette.oneShot)) +
                           " locked=" + Trace::hex(flagBits(palette.locked)));
  for (const auto& [modifiers, key] : palette.modifierViews) {
    platform_.trace.dumpLine(Trace::quote(key->label->stringValue()) + " " + colorName(key->tint()));
  }
}

// Shows the entries in list order and leaves seenHistory_ alone, so a dump does not affect what
// traceHistory() reports next.
void ScenarioRunner::dumpHistory() {
  platform_.trace.line("dump history");
  const auto& entries = controller_->clipboardHistory->entries;
  if (entries.empty()) platform_.trace.dumpLine("(none)");
  for (const auto& e : entries) {
    // Dates are seconds in a double, while Trace::time() is given whole nanoseconds: 1.5 becomes
    // 1500000000. Rounding is needed because the product can land just below a whole number, and
    // truncating would then lose a nanosecond.
    platform_.trace.dumpLine(Trace::quote(e.key.str()) + " " + Trace::quote(e.preview) + " at " +
                             Trace::time(static_cast<int64_t>(std::llround(e.date * 1e9))));
  }
}

ScenarioRunner::Action ScenarioRunner::parseCopy(const std::string&, ArgReader& args) {
  // The items are parsed with the line, so a bad one is reported before anything runs. The shared
  // pointer keeps copies of the closure from copying the whole vector.
  auto items = std::make_shared<std::vector<StoredPasteboardItem>>(parsePasteboardItems(args));
  return [this, items] { platform_.generalPasteboard.replace(*items); };
}

ScenarioRunner::Action ScenarioRunner::parseClearPasteboard(const std::string&, ArgReader&) {
  return [this] { platform_.generalPasteboard.clearByOther(); };
}

void ScenarioRunner::dumpMenu() {
  platform_.trace.line("dump menu");
  auto& item = platform_.statusBarService.item;
  // A missing status item, an item without a menu and an empty menu all print "(none)". For the
  // first two, the `menu` command throws instead.
  if (!item || !item->menu || item->menu->items.empty()) {
    platform_.trace.dumpLine("(none)");
    return;
  }
  dumpMenuItems(platform_.trace, *item->menu, "");
}

// Prints the gesture machine's state on a single line, read through the controller without
// changing it.
void ScenarioRunner::dumpState() {
  const Controller& c = *controller_;
  platform_.trace.line("dump state");
  const GestureMachine& g = c.gestures();
  platform_.trace.dumpLine("pressing=" + Trace::boolean(g.pressing()) + " recording=" + Trace::boolean(g.recording()) +
                           " chordUsed=" + Trace::boolean(g.chordUsed()) +
                           " swallowLeftUp=" + Trace::boolean(g.swallowLeftUp()) +
                           " pressLocation=" + Trace::number(g.pressLocation().x) + "," +
                           Trace::number(g.pressLocation().y));
}

}  // namespace mv::sim
