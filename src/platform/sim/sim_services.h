#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/defaults.h"
#include "platform/events.h"
#include "platform/locale.h"
#include "platform/screens.h"

namespace mv::sim {

class Trace;

using DefaultsValue = std::variant<bool, double, std::string>;

// Keeps typed values; asking for another type than the one stored reads as missing.
class SimDefaults final : public Defaults {
 public:
  std::optional<bool> boolForKey(std::string_view key) override { return get<bool>(key); }
  std::optional<double> doubleForKey(std::string_view key) override { return get<double>(key); }
  std::optional<std::string> stringForKey(std::string_view key) override { return get<std::string>(key); }
  void setBool(std::string_view key, bool value) override { set(key, value); }
  void setDouble(std::string_view key, double value) override { set(key, value); }
  void setString(std::string_view key, std::string_view value) override { set(key, std::string(value)); }

  void set(std::string_view key, DefaultsValue value) { values_.insert_or_assign(std::string(key), std::move(value)); }
  const std::map<std::string, DefaultsValue, std::less<>>& values() const { return values_; }

 private:
  template <class T>
  std::optional<T> get(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    if (const T* v = std::get_if<T>(&it->second)) return *v;
    return std::nullopt;
  }
  std::map<std::string, DefaultsValue, std::less<>> values_;
};

class SimLocale final : public LocaleService {
 public:
  std::string currentIdentifier() override { return current; }
  std::optional<std::string> displayName(std::string_view identifier) override;

  std::string current = "en_US";
  std::map<std::string, std::string, std::less<>> names;
};

// Screens and the pointer. The pointer is kept in event coordinates, as scenarios give it.
class SimScreens final : public Screens {
 public:
  SimScreens();
  std::vector<Screen> screens() override { return list; }
  std::optional<Screen> mainScreen() override;
  Point mouseLocation() override;

  // Event coordinates (y down from the primary screen's top) to screen coordinates and back.
  Point toScreen(Point eventPoint) const;
  Point toEvent(Point screenPoint) const { return toScreen(screenPoint); }  // the flip is its own inverse

  std::vector<Screen> list;
  Point pointer{720, 450};
};

// The one session-wide tap the program may install. The simulated system delivers scripted and
// posted events to it and prints the filter's verdict.
class SimEventTaps final : public EventTapService {
 public:
  explicit SimEventTaps(Trace& trace) : trace_(trace) {}
  std::shared_ptr<EventTap> createTap(EventKinds kinds, EventTapCallback callback, void* userInfo) override;

  // Hands an event to the installed filter, if any, and prints `pass`/`swallow`. Events of
  // kinds the tap does not listen to, and all events while no tap runs, go by unseen.
  void deliver(Event event);
  // The system turns a running tap off and tells it so: `why` is kTapStalled or kTapPreempted.
  void disable(EventKind why);

  bool trusted = true;
  bool failCreation = false;

 private:
  class Tap;
  Trace& trace_;
  std::shared_ptr<Tap> tap_;
};

// Event creation and posting. Every posted event is printed, and reaches the tap again right
// after the work that posted it, in posting order (deliverPosted).
class SimEventPoster final : public EventPoster {
 public:
  SimEventPoster(Trace& trace, SimScreens& screens, SimEventTaps& taps)
      : trace_(trace), screens_(screens), taps_(taps) {}
  std::optional<EventSource> createSource(SourceState state) override { return EventSource{state}; }
  std::optional<Event> createMouseEvent(const EventSource* source, EventKind kind, Point location,
                                        Button button) override;
  std::optional<Event> createKeyboardEvent(const EventSource* source, std::optional<Key> key, bool keyDown) override;
  std::optional<Event> createEvent() override;
  void post(PostPoint where, const Event& event) override;

  void deliverPosted();

 private:
  Trace& trace_;
  SimScreens& screens_;
  SimEventTaps& taps_;
  std::deque<Event> posted_;
};

}  // namespace mv::sim
