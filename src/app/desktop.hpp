// The client's entry: the desktop shell (page host, browser window, tray icon and the main
// thread's message loop) and `run`, which builds the application on it.
#pragma once

#include <string_view>

#include "src/app/setup.hpp"

namespace zorl_cli::app {

// Builds and runs the client. A second start hands over to the running instance and returns
// 0 at once (after waiting for an instance that is ending, it goes on as the first), or 1
// when the running instance neither answers nor ends (a line on standard error and in the
// log says so); a start that cannot be built or set up ends the process with code 1;
// otherwise the process ends with code 0 after the final exit. Only a second start returns.
int run();
// The same with set-up's process-wide steps given.
int run(const SetupSteps& steps);

}  // namespace zorl_cli::app
