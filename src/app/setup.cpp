#include "src/app/setup.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/file.hpp"
#include "base/task.hpp"
#include "src/app/lifecycle.hpp"
#include "src/commands/autosync.hpp"
#include "src/commands/connect_commands.hpp"
#include "src/commands/startup.hpp"
#include "src/commands/watchers.hpp"
#include "src/connection/connect.hpp"
#include "src/core/autostart.hpp"
#include "src/core/logging.hpp"
#include "src/core/tun_identity.hpp"
#include "zorl-tun/presence.hpp"
#include "zorl_build_config.hpp"

namespace zorl_cli::app {

namespace {
constexpr std::string_view kLogTarget = "zorl_cli_lib";
}

SetupSteps SetupSteps::real() {
    SetupSteps s;
    s.install_identity = [] { tun_identity::install(); };
    s.init_logging = [](const std::filesystem::path& dir) { return logging::init(dir); };
    s.sync_autostart = [] { autostart::sync_at_start(); };
    s.launched_by_login_item = [] { return autostart::launched_by_login_item(); };
    s.create_state = [](const std::filesystem::path& data_dir, std::string_view app_id,
                        const std::filesystem::path& kernel_path) {
        return AppState::create(data_dir, app_id, kernel_path);
    };
    s.start_presence = [](std::shared_ptr<zorl_tun::PresenceState> presence) {
        (void)zorl_tun::presence::spawn(std::move(presence));
    };
    s.create_updates = [](const AppHandle& app) {
        return std::make_shared<update::UpdateManager>(std::static_pointer_cast<EventSink>(app),
                                                       update_options(app));
    };
    s.background_check = [](std::shared_ptr<update::UpdateManager> updates) {
        (void)update::background_check(std::move(updates));
    };
    return s;
}

update::UpdaterSettings updater_settings(const AppHandle& app) {
    auto settings = update::build_settings();
    // The hand-over to the installer ends the process: the tray icon and the window must
    // not outlive it.
    std::weak_ptr<Application> weak = app;
    settings.before_exit = [weak] {
        if (auto strong = weak.lock()) strong->shell().clean_up_before_exit();
    };
    return settings;
}

update::UpdateManager::Options update_options(const AppHandle& app) {
    update::UpdateManager::Options options;
    options.current_version = std::string(zorl::build::version);
    options.updater = [settings = updater_settings(app), version = options.current_version] {
        return update::build_updater(settings, version);
    };
    // The hand-over may have taken the tray and the window away before its installer failed
    // to start: they come back.
    std::weak_ptr<Application> weak = app;
    options.install_failed = [weak](const std::string& failure) {
        if (auto strong = weak.lock()) lifecycle::after_failed_install(*strong, failure);
    };
    return options;
}

// The work of the other layers, one slot a line. The slots left empty are work that has not
// landed in this build yet: set-up then spawns nothing for them.
Work program_work() {
    Work w;
    w.startup_recheck = [](AppHandle app) { startup::startup_recheck(*app, *app->state()); };
    w.startup_connect = [](AppHandle app) { startup::startup_connect(*app, *app->state()); };
    w.autosync_run = [](AppHandle app) { autosync::run(*app, *app->state()); };
    w.wake_watch = [](AppHandle app) { wake::watch(commands::wake_context(*app, *app->state())); };
    w.health_watch = [](AppHandle app) { health::watch(commands::health_context(*app->state())); };
    w.pass_after_connect = [](AppHandle app) { autosync::pass_after_connect(*app, *app->state()); };
    w.connect_active = [](AppState& state) { return commands::connect_active(state); };
    w.disconnect = [](AppState& state) { return connection::disconnect(*state.connection); };
    return w;
}

namespace {

void spawn_task(const AppHandle& app, std::string_view name,
                const std::function<void(AppHandle)>& task) {
    if (!task) return;
    app->shell().spawn(name, [app, task] { task(app); });
}

}  // namespace

std::expected<void, std::string> setup(const AppHandle& app, const SetupSteps& steps,
                                       std::string_view app_id) {
    Shell& shell = app->shell();

    // 1. Identity values (once per process).
    steps.install_identity();

    // 2. The application data folder (only resolved here).
    auto data_dir = shell.app_data_dir();
    if (!data_dir)
        return std::unexpected(fmt::format("无法定位应用数据目录：{}", data_dir.error()));

    // 3. Logging and the start line.
    const auto log_file = steps.init_logging(*data_dir);
    zorl::base::log::info(
        kLogTarget, "zorl-cli 启动 version={} log={}", zorl::build::version,
        log_file ? zorl::base::path_to_utf8(*log_file) : std::string("（未启用）"));

    // 4. A stale autostart entry is re-pointed; nothing there fails set-up.
    steps.sync_autostart();

    // 5. The application identifier.
    const std::string identifier(app_id);

    // 6., 7. The resource folder and the kernel's path (not checked here).
    auto resource_dir = shell.resource_dir();
    if (!resource_dir)
        return std::unexpected(fmt::format("无法定位资源目录：{}", resource_dir.error()));
    const std::filesystem::path kernel_path = *resource_dir / "runtime" / "sing-box.exe";

    // 8. The application state.
    auto state = steps.create_state(*data_dir, identifier, kernel_path);
    if (!state) return std::unexpected(state.error().what());

    // 9. The connection hooks, before anything can reach the state.
    std::weak_ptr<Application> weak = app;
    (*state)->connection->on_state_change([weak](const ConnectionSnapshot& snapshot) {
        if (auto strong = weak.lock()) lifecycle::on_connection_changed(strong, snapshot);
    });
    (*state)->connection->on_traffic([weak](const Traffic& traffic) {
        if (auto strong = weak.lock()) lifecycle::emit_traffic(*strong, traffic);
    });

    // 10. Managed state: commands and tasks reach it from here on.
    app->set_state(*state);
    shell.manage_state(*state);

    // 11. The presence thread.
    steps.start_presence((*state)->presence);

    // 12. The start-up re-check.
    spawn_task(app, "startup_recheck", app->work().startup_recheck);

    // 13., 14. The tray, showing the idle state.
    if (auto tray = lifecycle::build_tray(app); !tray) return std::unexpected(tray.error());
    lifecycle::update_tray_menu(*app, ConnectionState::idle());

    // 15. The window: hidden at a login-item start.
    if (steps.launched_by_login_item()) {
        zorl::base::log::info(kLogTarget, "本次由登录项拉起：窗口保持隐藏");
        lifecycle::hide_main_window(*app);
    } else {
        lifecycle::show_main_window(*app);
    }

    // 16. The background tasks, in this order.
    spawn_task(app, "startup_connect", app->work().startup_connect);
    spawn_task(app, "autosync::run", app->work().autosync_run);
    spawn_task(app, "wake::watch", app->work().wake_watch);
    spawn_task(app, "health::watch", app->work().health_watch);

    // 17. The update manager and its one background check.
    auto updates = steps.create_updates(app);
    shell.manage_updates(updates);
    shell.spawn("update::background_check",
                [check = steps.background_check, updates] { check(updates); });

    // Set-up runs on the main thread, which from here on only runs the event loop: the
    // stack pages below this depth (most of them written by wine when the thread began)
    // go back to the system.
    zorl::base::release_unused_stack();
    return {};
}

}  // namespace zorl_cli::app
