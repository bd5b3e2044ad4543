#pragma once
// The desktop's own idle clock (X11 MIT-SCREEN-SAVER on Linux).
#include <memory>

#include "platform/idle.hpp"

namespace corvane {

// Asks the X server on every call; with no display or no extension it answers
// nullopt, and the worker counts the user as away.
std::shared_ptr<IdleClock> make_system_idle_clock();

}  // namespace corvane
