// The life of one recording, from the hold timer to the insertion of its text.
#include "app/controller.h"
#include "input/event_services.h"
#include "text/trim.h"

namespace mv {

namespace {
constexpr int64_t kEscapeKeyCode = 53;
constexpr const char* kListening = "Listening\xE2\x80\xA6";
constexpr const char* kEllipsis = "\xE2\x80\xA6";
}  // namespace

void Controller::setRecording(bool on) {
  gestures_.setRecording(on);
  if (tap_) tap_->setKeyInterest(on ? std::vector<int64_t>{kEscapeKeyCode} : std::vector<int64_t>{});
}

void Controller::clickToFocus() {
  // The pointer's position now, which need not be where the button went down.
  auto here = platform_.eventPoster().createEvent();
  Point at = here ? here->location : gestures_.pressLocation();
  for (uint32_t type : {event_type::kLeftMouseDown, event_type::kLeftMouseUp}) {
    postMouseEvent(platform_.eventPoster(), type, at, MouseButton::kLeft);
  }
}

void Controller::holdAction() {
  if (prefs_.clickToFocus()) clickToFocus();
  if (auto failure = dictation->start()) {
    hud->flash(failure->localizedDescription, Color::systemOrange());
    return;
  }
  setRecording(true);
  if (prefs_.sounds()) platform_.sounds().play("Tink");
  setStatusIcon("mic.fill");
  hud->show(kListening, Color::systemRed());
}

void Controller::releaseAction() {
  if (!gestures_.recording()) return;
  setRecording(false);
  setStatusIcon("mic");
  hud->update(kEllipsis);
  dictation->stop([weak = weak_from_this()](std::string text) {
    if (auto self = weak.lock()) self->finishRecording(text);
  });
}

void Controller::finishRecording(const std::string& text) {
  hud->hide();
  std::string trimmed = text::trimWhitespaceAndNewlines(text);
  if (trimmed.empty()) return;
  if (prefs_.addSpace()) trimmed += ' ';
  if (prefs_.sounds()) platform_.sounds().play("Pop");
  inserter.insert(trimmed);
}

void Controller::cancelRecording() {
  setRecording(false);
  dictation->cancel();
  setStatusIcon("mic");
  hud->flash("Cancelled", Color::systemGray());
}

}  // namespace mv
