// The life of one recording, from the hold timer to the insertion of its text.
#include "app/controller.h"

namespace mv {

namespace {
constexpr int64_t kEscapeKeyCode = 53;
}  // namespace

void Controller::setRecording(bool on) {
  recording = on;
  if (tap) tap->setKeyInterest(on ? std::vector<int64_t>{kEscapeKeyCode} : std::vector<int64_t>{});
}

void Controller::holdAction() {
  if (!pressing || recording) return;
  setRecording(true);
}

void Controller::releaseAction() {
  if (!recording) return;
  setRecording(false);
}

void Controller::cancelRecording() { setRecording(false); }

}  // namespace mv
