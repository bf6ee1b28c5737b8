/*
 * Passes the commands of the settings view on to the settings modules, adding a log line for the
 * connect-at-start flag.
 */
#include "src/commands/settings_commands.hpp"

#include "base/log.hpp"

namespace zorl_cli::commands {

namespace log = zorl::base::log;

SettingsInfo settings_get(const AppState& state, const autostart::RunEntry& entry) {
    // Null without a connection manager, and also when the manager has no tunnel session.
    zorl_tun::TunSession* tun = state.connection ? state.connection->tun().get() : nullptr;
    return settings::info(state.settings, tun, entry);
}

std::expected<void, AppError> settings_set_autostart(bool enabled,
                                                     const autostart::RunEntry& entry) {
    return settings::set_autostart(enabled, entry);
}

std::expected<void, AppError> settings_set_auto_connect(AppState& state, bool enabled) {
    // Logged only after the save succeeded, so the line never reports a value that was refused.
    if (auto saved = app_settings::set_auto_connect(state.settings, enabled); !saved)
        return std::unexpected(std::move(saved.error()));
    log::info(settings::kLogTarget, "启动时自动连接 -> {}", enabled ? "true" : "false");
    return {};
}

}  // namespace zorl_cli::commands
