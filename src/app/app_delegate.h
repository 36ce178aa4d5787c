#pragma once

#include <memory>

#include "app/controller.h"

namespace mv {

// The application's delegate: creates the one Controller with itself and starts it once
// launching has finished. Kept alive by the entry point for the life of the process.
class AppDelegate {
 public:
  explicit AppDelegate(Platform& platform) : controller(Controller::create(platform)) {}
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  void applicationDidFinishLaunching() { controller->start(); }

  const std::shared_ptr<Controller> controller;
};

}  // namespace mv
