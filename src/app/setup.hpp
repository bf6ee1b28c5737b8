// Set-up: wires the client together once the shell's event loop is ready and before any
// command can reach the core, in a fixed order (identity, data folder, logging, autostart,
// kernel path, state, connection hooks, presence, tray, window, background tasks).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/app/application.hpp"

namespace zorl_cli::app {

// The process-wide steps of set-up; the defaults are the real ones. Tests replace those that
// would change the whole test process.
struct SetupSteps {
    std::function<void()> install_identity;
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> init_logging;
    std::function<void()> sync_autostart;
    std::function<bool()> launched_by_login_item;
    std::function<std::expected<std::shared_ptr<AppState>, AppError>(
        const std::filesystem::path& data_dir, std::string_view app_id,
        const std::filesystem::path& kernel_path)>
        create_state;
    std::function<void(std::shared_ptr<zorl_tun::PresenceState>)> start_presence;
    std::function<std::shared_ptr<update::UpdateManager>(const AppHandle&)> create_updates;
    std::function<void(std::shared_ptr<update::UpdateManager>)> background_check;

    static SetupSteps real();
};

// The client's background work as this build carries it.
Work program_work();

// The settings of this build's updater, its clean-up before exit being the shell's.
update::UpdaterSettings updater_settings(const AppHandle& app);
// The options of this build's update manager: this program's version, the updater of
// `updater_settings`, and `lifecycle::after_failed_install` after an install that failed.
update::UpdateManager::Options update_options(const AppHandle& app);

// Runs set-up on `app`; the display text of the error that fails the start.
std::expected<void, std::string> setup(const AppHandle& app, const SetupSteps& steps,
                                       std::string_view app_id);

}  // namespace zorl_cli::app
