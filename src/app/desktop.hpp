// The client's entry: the desktop shell (page host, browser window, tray icon and the main
// thread's message loop) and `run`, which builds the application on it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "src/app/setup.hpp"

namespace zorl_cli::app {

// The desktop shell that `run` builds the client on: the page host, the browser window `main`,
// the tray icon and the main thread's final exit. Its tests make one of their own.
class Desktop : public Shell {
  public:
    virtual void set_app(AppHandle app) = 0;
    // The page host, serving the page and the bridge on 127.0.0.1.
    virtual std::expected<void, std::string> start_host() = 0;
    // On the main thread, once: the connection is shut down and the shell cleaned up; nothing
    // brings the tray icon or the window back from then on.
    virtual void final_exit() = 0;
};
// A desktop shell for the application `identifier` (its window's browser profile is kept
// under that name), without its instance window and message loop.
std::unique_ptr<Desktop> make_desktop(std::string identifier);

// Builds and runs the client. A second start hands over to the running instance and returns
// 0 at once (after waiting for an instance that is ending, it goes on as the first), or 1
// when the running instance neither answers nor ends (a line on standard error and in the
// log says so); a start that cannot be built or set up ends the process with code 1;
// otherwise the process ends with code 0 after the final exit. Only a second start returns.
int run();
// The same with set-up's process-wide steps given.
int run(const SetupSteps& steps);

}  // namespace zorl_cli::app
