// The client's entry: the desktop shell (page host, browser window, tray icon and the main
// thread's message loop) and `run`, which builds the application on it.
#pragma once

#include <string_view>

#include "src/app/setup.hpp"

namespace zorl_cli::app {

// Builds and runs the client. A second start hands over to the running instance and returns
// 0 at once; a start that cannot be built or set up returns 1; otherwise the process ends
// with code 0 after the final exit and this never returns.
int run();
// The same with set-up's process-wide steps given.
int run(const SetupSteps& steps);

}  // namespace zorl_cli::app
