/*
 * Simulates locale names, screens, event taps and event posting. A posted event is traced and
 * queued first; deliverPosted() later hands it to the newest tap, whose callback returns an event
 * to pass it or null to swallow it. The poster and the screens share one pointer position, which
 * posted mouse events move and new keyboard events take as their location.
 */
#include "platform/sim/sim_services.h"

#include "platform/sim/scenario_codes.h"
#include "platform/sim/trace.h"
#include "text/unicode.h"

namespace mv::sim {

std::optional<std::string> SimLocale::displayName(std::string_view identifier) {
  auto it = names.find(identifier);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

SimScreens::SimScreens() : list{Screen{Rect{{0, 0}, {1440, 900}}, Rect{{0, 0}, {1440, 875}}}} {}

std::optional<Screen> SimScreens::mainScreen() {
  if (list.empty()) return std::nullopt;
  return list.front();
}

// Flips the vertical axis about the height of the first screen, whichever screen the point is on:
// with a height of 900, (100, 200) becomes (100, 700). With no screens the height counts as 0 and
// y is just negated.
Point SimScreens::toScreen(Point p) const {
  double primaryHeight = list.empty() ? 0 : list.front().frame.size.height;
  return Point{p.x, primaryHeight - p.y};
}

Point SimScreens::mouseLocation() { return toScreen(pointer); }

class SimEventTaps::Tap final : public EventTap {
 public:
  Tap(Trace& trace, EventKinds kinds, EventTapCallback callback, void* userInfo)
      : kinds(kinds), callback(callback), userInfo(userInfo), trace_(trace) {}
  void addToMainRunLoop() override { attached = true; }
  void enable(bool on) override {
    // Only a change from off to on is printed. A tap starts enabled, so a first enable(true)
    // prints nothing.
    if (on && !enabled) trace_.line("tap enabled");
    enabled = on;
  }
  bool isEnabled() const override { return enabled; }
  // Every key reaches the simulated tap; the hint changes nothing here.
  void setKeyInterest(const std::vector<Key>&) override {}

  const EventKinds kinds;
  const EventTapCallback callback;
  void* const userInfo;
  // Until addToMainRunLoop() sets this, the tap receives nothing, although it is already enabled.
  bool attached = false;
  bool enabled = true;

 private:
  Trace& trace_;
};

std::shared_ptr<EventTap> SimEventTaps::createTap(EventKinds kinds, EventTapCallback callback, void* userInfo) {
  // A refusal leaves an earlier tap in place and still served.
  if (!trusted || failCreation || !callback) {
    trace_.line("tap failed");
    return nullptr;
  }
  // A new tap replaces the old one; the simulated system serves only the newest.
  tap_ = std::make_shared<Tap>(trace_, kinds, callback, userInfo);
  trace_.line("tap installed");
  return tap_;
}

void SimEventTaps::deliver(Event event) {
  if (!tap_ || !tap_->attached || !tap_->enabled) return;
  if (!tap_->kinds.contains(event.kind)) return;
  // The marker and the name are read before the callback, which gets a pointer to the event and
  // may change it. The trace thus describes the event as it arrived.
  const bool marked = event.sourceTag == kSyntheticMarker;
  const std::string name = eventName(event.kind, event.button);
  // Only whether the result is null counts; changes the callback makes to this local copy go no
  // further.
  Event* verdict = tap_->callback(event.kind, &event, tap_->userInfo);
  trace_.line((verdict ? "pass " : "swallow ") + name + (marked ? " marked" : ""));
}

void SimEventTaps::disable(EventKind why) {
  // Only a running tap can be turned off, and only a running tap hears of it.
  if (!tap_ || !tap_->attached || !tap_->enabled) return;
  // Cleared before the callback so that the callback can turn the tap back on with enable(true);
  // "tap enabled" is then printed ahead of the pass or swallow line. The notice is sent whatever
  // kinds the tap asked for.
  tap_->enabled = false;
  Event pseudo;
  pseudo.kind = why;
  Event* verdict = tap_->callback(why, &pseudo, tap_->userInfo);
  trace_.line((verdict ? "pass " : "swallow ") + eventName(why, pseudo.button));
}

std::optional<Event> SimEventPoster::createMouseEvent(const EventSource*, EventKind kind, Point location,
                                                      Button button) {
  return Event::mouse(kind, location, button);
}

std::optional<Event> SimEventPoster::createKeyboardEvent(const EventSource*, std::optional<Key> key, bool keyDown) {
  return Event::keyboard(key, keyDown, screens_.pointer);
}

std::optional<Event> SimEventPoster::createEvent() {
  Event e;
  e.location = screens_.pointer;
  return e;
}

void SimEventPoster::post(PostPoint, const Event& event) {
  const bool keyboard = event.kind == EventKind::kKeyDown || event.kind == EventKind::kKeyUp;
  std::string text = "post " + eventName(event.kind, event.button) + ' ';
  if (keyboard) {
    text += std::to_string(codeOfKey(event.key)) + " flags=" + Trace::hex(flagBits(event.modifiers));
    if (!event.text.empty()) text += " text=" + Trace::quote(text::toUtf8(event.text));
  } else {
    text += Trace::number(event.location.x) + ' ' + Trace::number(event.location.y) +
            " button=" + std::to_string(buttonNumber(event.button));
    // A posted mouse event moves the pointer to its location, as on the real system.
    screens_.pointer = event.location;
  }
  trace_.line(text);
  // Queued instead of delivered here, so a tap callback that posts is not entered again from
  // within itself.
  posted_.push_back(event);
}

void SimEventPoster::deliverPosted() {
  while (!posted_.empty()) {
    // The event is taken off the queue before delivery because the callback may post more. Those
    // join the end and are delivered by this same loop, which finishes once callbacks stop
    // posting.
    Event e = std::move(posted_.front());
    posted_.pop_front();
    taps_.deliver(std::move(e));
  }
}

}  // namespace mv::sim
