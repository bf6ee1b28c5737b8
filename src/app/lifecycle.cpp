#include "src/app/lifecycle.hpp"

#include <windows.h>

#include <thread>

#include "base/log.hpp"
#include "base/task.hpp"
#include "base/win.hpp"

namespace zorl_cli::lifecycle {

namespace {

using Kind = ConnectionState::Kind;

// The code of an update install whose installer did not start after the shell's clean-up.
constexpr std::string_view kInstallFailedCode = "UPDATE_INSTALL_FAILED";

// The rejection of an action whose body this build does not carry yet.
AppError not_available() { return AppError::make(codes::internal, "此版本尚未提供该操作"); }

// Marks the quit as begun: true for the one caller that found it not begun yet. Long
// command bodies are told to end at once either way.
bool begin_quit(AppState& state) {
    const bool first = !state.quitting.exchange(true);
    state.quit_stop.request_stop();
    return first;
}

}  // namespace

void write_stderr_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    zorl::base::write_standard_error(text);
}

// ------------------------------------------------------------------ window

void show_main_window(Application& app) { app.shell().show_main_window(); }
void hide_main_window(Application& app) { app.shell().hide_main_window(); }
void on_single_instance(Application& app) { show_main_window(app); }

// ------------------------------------------------------------------ tray

TrayView tray_view(const ConnectionState& state) {
    switch (state.kind) {
        case Kind::idle:
            return {"未连接", true, false, 0};
        case Kind::connecting:
            return {"连接中…", false, false, 0};
        case Kind::connected:
            return {state.node ? "已连接 · " + *state.node : std::string("已连接"), false, true, 1};
        case Kind::disconnecting:
            return {"断开中…", false, false, 0};
        case Kind::failed:
            return {"连接失败", true, true, 2};
    }
    return {"未连接", true, false, 0};
}

std::expected<void, std::string> build_tray(const AppHandle& app) {
    std::weak_ptr<Application> weak = app;
    return app->shell().build_tray([weak](std::string_view item) {
        if (auto strong = weak.lock()) on_menu_event(strong, item);
    });
}

void update_tray_menu(Application& app, const ConnectionState& state) {
    const TrayView view = tray_view(state);
    auto& shell = app.shell();
    (void)shell.set_tray_text(kItemStatus, view.status);
    (void)shell.set_tray_enabled(kItemConnect, view.connect_enabled);
    (void)shell.set_tray_enabled(kItemDisconnect, view.disconnect_enabled);
}

void set_tray_icon(Application& app, std::uint64_t generation, int icon) {
    // A newer state was published meanwhile: its own job sets its icon.
    if (app.tray_generation.load() != generation) return;
    (void)app.shell().set_tray_picture(icon);
}

void refresh_tray_icon(const AppHandle& app, std::uint64_t generation, int icon,
                       std::chrono::milliseconds limit) {
    auto job =
        zorl::base::spawn([app, generation, icon] { set_tray_icon(*app, generation, icon); });
    // After the limit the job goes on by itself; its outcome is not needed.
    (void)job.wait_for(limit);
}

void report_action_error(Application& app, const AppError& error) {
    show_main_window(app);
    emit_action_error(app, error);
}

void tray_connect(const AppHandle& app) {
    auto state = app->state();
    if (!state) return;
    if (!app->work().connect_active) {
        report_action_error(*app, not_available());
        return;
    }
    auto result = app->work().connect_active(*state);
    if (!result) {
        report_action_error(*app, result.error());
        return;
    }
    (void)app->emit("connection-changed", result->to_json());
}

void tray_disconnect(const AppHandle& app) {
    auto state = app->state();
    if (!state) return;
    if (!app->work().disconnect) {
        report_action_error(*app, not_available());
        return;
    }
    // A snapshot is dropped: the state hook has published it.
    if (auto result = app->work().disconnect(*state); !result)
        report_action_error(*app, result.error());
}

void on_menu_event(const AppHandle& app, std::string_view item) {
    if (item == kItemShow) {
        show_main_window(*app);
    } else if (item == kItemConnect) {
        app->shell().spawn("tray_connect", [app] { tray_connect(app); });
    } else if (item == kItemDisconnect) {
        app->shell().spawn("tray_disconnect", [app] { tray_disconnect(app); });
    } else if (item == kItemQuit) {
        auto state = app->state();
        if (!state || !begin_quit(*state)) return;
        write_stderr_line(kMenuQuitLine);
        app->shell().spawn("quit", [app] { quit(app); });
    }
}

// ------------------------------------------------------------------ events

void on_connection_changed(const AppHandle& app, const ConnectionSnapshot& snapshot) {
    (void)app->emit("connection-changed", snapshot.to_json());

    const std::uint64_t generation = app->tray_generation.fetch_add(1) + 1;
    const int icon = tray_view(snapshot.state).icon;
    app->shell().spawn("refresh_tray_icon",
                       [app, generation, icon] { refresh_tray_icon(app, generation, icon); });

    update_tray_menu(*app, snapshot.state);

    if (!snapshot.state.is(Kind::connected)) {
        app->connected_mark.store(false);
        return;
    }
    if (!app->connected_mark.exchange(true) && app->work().pass_after_connect)
        app->shell().spawn("pass_after_connect", [app] { app->work().pass_after_connect(app); });
}

void emit_traffic(Application& app, const Traffic& traffic) {
    (void)app.emit("traffic-changed", traffic.to_json());
}

// ------------------------------------------------------------------ the way out

bool on_exit_requested(const AppHandle& app) {
    auto state = app->state();
    // Before set-up built the state there is no connection to take down.
    if (!state) return true;
    if (!begin_quit(*state)) return true;
    write_stderr_line(kExitRequestLine);
    app->shell().spawn("quit", [app] { quit(app); });
    return false;
}

void on_final_exit(Application& app) {
    write_stderr_line(kFinalExitLine);
    auto state = app.state();
    if (!state) return;
    // Long commands end too when the exit came without a quit task.
    state->quit_stop.request_stop();
    if (state->connection) state->connection->shutdown();
}

void quit(const AppHandle& app) {
    if (auto state = app->state(); state && state->connection) {
        auto& manager = *state->connection;
        // No connect can start from now on; a connect waiting for its kernel gives up.
        manager.quitting_flag().exchange(true);
        manager.cancel_flag().exchange(true);

        const auto& timing = app->quit_timing();
        const auto deadline = std::chrono::steady_clock::now() + timing.connect_grace;
        while (manager.running_ops().load() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(timing.poll);

        if (app->work().disconnect) {
            auto job = zorl::base::spawn([app, state] { (void)app->work().disconnect(*state); });
            // Whatever the outcome, or none within the limit, the program exits; the final
            // exit's shut-down makes the last attempt.
            (void)job.wait_for(timing.disconnect_limit);
        }
    }
    app->shell().request_exit();
}

AppError install_failure(const std::string& failure) {
    return AppError::make(kInstallFailedCode, "更新没有装上：安装程序没能启动")
        .with_reason(failure)
        .with_hint("安装包还在：打开「设置」，再点一次「安装」。");
}

void after_failed_install(Application& app, const std::string& failure) {
    // A quit under way ends the process anyway.
    if (auto state = app.state(); state && state->quitting.load()) return;
    (void)app.shell().restore_after_clean_up("action-error", install_failure(failure).to_json());
}

}  // namespace zorl_cli::lifecycle
