#pragma once

#include <memory>

#include "platform/screens.h"

namespace mv::linux_platform {

// Screens and the pointer from QGuiApplication; the primary screen comes first.
std::unique_ptr<Screens> createQtScreens();

}  // namespace mv::linux_platform
