#include "app/controller.h"

namespace mv {

std::shared_ptr<Controller> Controller::create(Platform& platform) {
  return std::shared_ptr<Controller>(new Controller(platform));
}

Controller::Controller(Platform& platform)
    : palette(platform), chooser(platform), platform_(platform), prefs_(platform.defaults(), platform.locale()) {}

void Controller::start() { installTap(); }

void Controller::installTap() {
  auto created = platform_.eventTaps().createTap(kTapEventMask, &tapCallback, this);
  if (!created) return;
  tap = std::move(created);
  tap->addToMainRunLoop();
  tap->enable(true);
}

Event* tapCallback(uint32_t type, Event* event, void* userInfo) {
  if (!userInfo) return event;
  // Hold the controller for the duration of the call.
  std::shared_ptr<Controller> controller = static_cast<Controller*>(userInfo)->weak_from_this().lock();
  if (!controller) return event;
  return controller->handle(type, event);
}

}  // namespace mv
