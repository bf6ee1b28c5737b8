/*
 * Fills the contexts that the wake and health watchers run on. The manager and profile store are
 * taken from the state once, when a context is built, while the callbacks keep a reference to
 * `state`.
 */
#include "src/commands/watchers.hpp"

#include "src/commands/connect_commands.hpp"
#include "src/connection/connect.hpp"

namespace zorl_cli::commands {

wake::Context wake_context(EventSink& app, AppState& state) {
    wake::Context ctx;
    ctx.manager = state.connection;
    ctx.profiles = state.profiles;
    ctx.app = &app;
    // Loaded at each call, so a quit that begins later is still seen.
    ctx.quitting = [&state] { return state.quitting.load(); };
    ctx.disconnect = [&state] { return connection::disconnect(*state.connection); };
    ctx.connect = [&state](const std::string& id) {
        return id.empty() ? connect_active(state) : connect_profile(state, id);
    };
    return ctx;
}

health::Context health_context(AppState& state) {
    health::Context ctx;
    ctx.manager = state.connection;
    ctx.profiles = state.profiles;
    ctx.quitting = [&state] { return state.quitting.load(); };
    return ctx;
}

}  // namespace zorl_cli::commands
