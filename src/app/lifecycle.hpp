// The window, the tray and the way out of the client: the window operations, the tray's
// menu and icon, the connection hooks that turn changes into events and tray updates, the
// run-event handler and the quit task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/app/application.hpp"

namespace zorl_cli::lifecycle {

using app::AppHandle;
using app::Application;

inline constexpr std::string_view kTrayId = "zorl-cli-tray";
inline constexpr std::string_view kItemStatus = "tray-status";
inline constexpr std::string_view kItemShow = "tray-show";
inline constexpr std::string_view kItemConnect = "tray-connect";
inline constexpr std::string_view kItemDisconnect = "tray-disconnect";
inline constexpr std::string_view kItemQuit = "tray-quit";

// Standard-error lines of the way out.
inline constexpr std::string_view kExitRequestLine = "zorl-cli: 收到退出请求，先拆隧道";
inline constexpr std::string_view kFinalExitLine = "zorl-cli: 退出，同步停隧道";
inline constexpr std::string_view kMenuQuitLine = "zorl-cli: 菜单退出，先拆隧道";

// ------------------------------------------------------------------ window

void show_main_window(Application& app);
void hide_main_window(Application& app);
// A second start of the program: shows the window.
void on_single_instance(Application& app);

// ------------------------------------------------------------------ tray

// What the tray shows for one connection state.
struct TrayView {
    std::string status;
    bool connect_enabled;
    bool disconnect_enabled;
    int icon;  // 0 idle and transitions, 1 connected, 2 failed
    bool operator==(const TrayView&) const = default;
};
TrayView tray_view(const ConnectionState& state);

// Builds the tray with its five items; the shell's error when it cannot.
std::expected<void, std::string> build_tray(const AppHandle& app);
// Status text, then the connect item, then the disconnect item; failures ignored.
void update_tray_menu(Application& app, const ConnectionState& state);
// Task body: runs set_tray_icon on a blocking thread and waits for it at most `limit`.
void refresh_tray_icon(const AppHandle& app, std::uint64_t generation, int icon,
                       std::chrono::milliseconds limit = std::chrono::seconds(1));
// Blocking job: sets the picture when the tray generation still equals `generation`.
void set_tray_icon(Application& app, std::uint64_t generation, int icon);
// A click on a menu item (main thread; never waits).
void on_menu_event(const AppHandle& app, std::string_view item);
void tray_connect(const AppHandle& app);
void tray_disconnect(const AppHandle& app);
// Shows the window, then sends "action-error" with the error.
void report_action_error(Application& app, const AppError& error);

// ------------------------------------------------------------------ events

// The state hook's body.
void on_connection_changed(const AppHandle& app, const ConnectionSnapshot& snapshot);
// The traffic hook's body.
void emit_traffic(Application& app, const Traffic& traffic);

// ------------------------------------------------------------------ the way out

// The exit request (the app's own, WM_QUERYENDSESSION, WM_CLOSE to the instance window), on
// the main thread: true when the exit goes ahead (a quit has begun already); otherwise
// starts the quit task and refuses this exit.
bool on_exit_requested(const AppHandle& app);
// The final exit, on the main thread: the connection is shut down before this returns.
void on_final_exit(Application& app);
// The quit task.
void quit(const AppHandle& app);

// After an install of an update that failed: when its hand-over had cleaned the shell up
// already (the installer did not start), the tray and the window come back and the
// reopened page is told why with "action-error" (`install_failure`). Nothing once a quit
// has begun.
void after_failed_install(Application& app, const std::string& failure);
// The error record of an install whose installer did not start.
AppError install_failure(const std::string& failure);

// Writes one line and a line feed to the standard error stream: UTF-8 bytes to a file or pipe,
// UTF-16 to a console.
void write_stderr_line(std::string_view line);

}  // namespace zorl_cli::lifecycle
