// The life of one recording, from the hold timer to the insertion of its text.
#include "app/controller.h"
#include "input/event_services.h"
#include "text/trim.h"

#include <utility>

namespace mv {

namespace {
constexpr const char* kListening = "Listening\xE2\x80\xA6";
constexpr const char* kEllipsis = "\xE2\x80\xA6";
constexpr const char* kMicrophoneLost = "Microphone lost";
}  // namespace

void Controller::setRecording(bool on) {
  gestures_.setRecording(on);
  if (tap_) tap_->setKeyInterest(on ? std::vector<Key>{Key::kEscape} : std::vector<Key>{});
}

void Controller::clickAt(Point at) {
  for (EventKind kind : {EventKind::kButtonDown, EventKind::kButtonUp}) {
    postMouseEvent(platform_.eventPoster(), kind, at, Button::kLeft);
  }
}

void Controller::holdAction() {
  std::optional<Point> focusAt;
  if (prefs_.clickToFocus()) {
    // The pointer's position now, which need not be where the button went down.
    auto here = platform_.eventPoster().createEvent();
    focusAt = here ? here->location : gestures_.pressLocation();
  }
  // Where a click would hand the held middle button's release to the application (an X11
  // terminal pastes on it), the click waits until the text goes in, after the release.
  const bool focusLater = focusAt && platform_.eventPoster().heldButtonFollowsClicks();
  if (focusAt && !focusLater) clickAt(*focusAt);
  if (auto failure = dictation->start()) {
    hud->flash(failure->localizedDescription, Color::systemOrange());
    return;
  }
  focusClick_ = focusLater ? focusAt : std::nullopt;
  setRecording(true);
  if (prefs_.sounds()) platform_.sounds().play("Tink");
  setStatusIcon("mic.fill");
  hud->show(dictation->waitsForModel() ? platform_.words().modelLoading() : kListening, Color::systemRed());
}

void Controller::modelLoaded() {
  if (dictation->microphoneLost()) return;
  // The words come once the audio so far is decoded; until then the user sees what is going on.
  if (gestures_.recording()) {
    hud->update(kListening);
  } else if (dictation->stopPending()) {
    hud->update(kEllipsis);
  }
}

void Controller::microphoneLost() {
  // What was heard so far still goes in at the release, as the recording's text, which the HUD
  // shows as ever once the button is up.
  if (gestures_.recording()) hud->show(kMicrophoneLost, Color::systemOrange());
}

void Controller::releaseAction() {
  if (!gestures_.recording()) return;
  setRecording(false);
  setStatusIcon("mic");
  // While the model loads the HUD keeps saying so: the words come after it.
  if (!dictation->waitsForModel()) hud->update(kEllipsis);
  dictation->stop([weak = weak_from_this()](std::string text) {
    if (auto self = weak.lock()) self->finishRecording(text);
  });
}

void Controller::finishRecording(const std::string& text) {
  hud->hide();
  const std::optional<Point> focusAt = std::exchange(focusClick_, std::nullopt);
  std::string trimmed = text::trimWhitespaceAndNewlines(text);
  if (trimmed.empty()) return;
  if (prefs_.addSpace()) trimmed += ' ';
  if (prefs_.sounds()) platform_.sounds().play("Pop");
  // Not while the next hold has the button down: that click would take its release along.
  if (focusAt && !gestures_.pressing()) clickAt(*focusAt);
  inserter.insert(trimmed);
}

void Controller::cancelRecording() {
  focusClick_.reset();
  setRecording(false);
  dictation->cancel();
  setStatusIcon("mic");
  hud->flash("Cancelled", Color::systemGray());
}

}  // namespace mv
