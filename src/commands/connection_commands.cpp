#include "src/commands/connection_commands.hpp"

#include "base/task.hpp"
#include "src/connection/connect.hpp"
#include "src/commands/connect_commands.hpp"

namespace zorl_cli::commands {

ConnectionSnapshot connection_status(const ProfileStore& profiles,
                                     const std::shared_ptr<ConnectionManager>& manager) {
    // The helper is asked over its pipe: on a blocking thread, never under a lock.
    auto job = zorl::base::spawn([profiles, manager] {
        connection::watch_tun_exit(*manager, active_profile_config(profiles));
    });
    try {
        job.get();
    } catch (...) {
        // A job that failed changes nothing; the snapshot tells what is.
    }
    return manager->snapshot();
}

ConnectionSnapshot connection_status(AppState& state) {
    return connection_status(state.profiles, state.connection);
}

std::expected<ConnectionSnapshot, AppError> disconnect(ConnectionManager& manager) {
    return connection::disconnect(manager);
}

std::expected<ConnectionSnapshot, AppError> disconnect(AppState& state) {
    return disconnect(*state.connection);
}

}  // namespace zorl_cli::commands
