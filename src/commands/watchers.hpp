// The wake and health watchers as the set-up starts them: their contexts filled from the
// application state, with the connect of the command layer for the wake repair.
#pragma once

#include "src/connection/health_watcher.hpp"
#include "src/connection/wake_watcher.hpp"
#include "src/core/events.hpp"
#include "src/state/app_state.hpp"

namespace zorl_cli::commands {

// The wake watcher's context: the state's manager and profile store, "action-error" through
// `app`, the quitting flag of `state`, the manager's disconnect, and connect_profile (or
// connect_active for a connection that names no profile). `app` and `state` must outlive
// the watcher.
wake::Context wake_context(EventSink& app, AppState& state);

// The health watcher's context: the state's manager and profile store, its quitting flag,
// and the TUN exit watch as the check. `state` must outlive the watcher.
health::Context health_context(AppState& state);

}  // namespace zorl_cli::commands
