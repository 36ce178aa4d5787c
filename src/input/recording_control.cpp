// The life of one recording, from the hold timer to the insertion of its text.
#include "app/controller.h"

namespace mv {

void Controller::holdAction() {
  if (!pressing || recording) return;
  recording = true;
}

void Controller::releaseAction() {
  if (!recording) return;
  recording = false;
}

void Controller::cancelRecording() { recording = false; }

}  // namespace mv
