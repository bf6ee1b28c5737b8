// The application as set-up, the tray, the window operations and the quit task see it: the
// shell that hosts the client (page, window, tray, event loop), the state once it is built,
// and the background work that set-up starts.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "src/connection/connection.hpp"
#include "src/core/error.hpp"
#include "src/core/events.hpp"
#include "src/state/app_state.hpp"
#include "src/update/update.hpp"

namespace zorl_cli::app {

// What the client needs of the shell that hosts it. The desktop shell implements it with
// the page host, the browser window, the tray icon and the main thread's message loop;
// tests record the calls.
class Shell {
  public:
    virtual ~Shell() = default;

    // Every page of the application.
    virtual EventSink& events() = 0;
    // The per-user application data folder (RoamingAppData joined with the identifier), or
    // the shell's error text.
    virtual std::expected<std::filesystem::path, std::string> app_data_dir() = 0;
    // The folder that holds the client's executable, or the shell's error text.
    virtual std::expected<std::filesystem::path, std::string> resource_dir() = 0;
    // Managed state: from here on commands and tasks reach it.
    virtual void manage_state(std::shared_ptr<AppState> state) = 0;
    virtual void manage_updates(std::shared_ptr<update::UpdateManager> updates) = 0;

    // The tray icon "zorl-cli-tray" with the idle picture and the menu items (id, text),
    // all enabled but the status line; `on_item` receives the clicked item's id on the
    // main thread.
    virtual std::expected<void, std::string> build_tray(
        std::function<void(std::string_view item)> on_item) = 0;
    // Changes of the tray's menu; false when there is no tray or the change was refused.
    virtual bool set_tray_text(std::string_view item, std::string_view text) = 0;
    virtual bool set_tray_enabled(std::string_view item, bool enabled) = 0;
    // Blocking: decodes picture `index` and sets it as the tray's icon; false when there is
    // no tray or the change failed.
    virtual bool set_tray_picture(int index) = 0;

    // The window `main`: shown, restored and focused / hidden; failures are ignored. Once
    // the clean-up before exit has run, nothing opens the window.
    virtual void show_main_window() = 0;
    virtual void hide_main_window() = 0;

    // The application's own exit request (any thread): it reaches the run-event handler on
    // the main thread like the system's requests do.
    virtual void request_exit() = 0;

    // Runs `task` on the task runtime; `name` says which task it is.
    virtual void spawn(std::string_view name, std::function<void()> task) = 0;

    // The shell's clean-up before the process ends without the final exit (the update's
    // hand-over to its installer), from any thread: the tray icon is removed and the window
    // closed.
    virtual void clean_up_before_exit() = 0;
    // Undoes that clean-up when the process goes on after all (the installer did not
    // start), from any thread: the tray icon is back and the window opens again. Its page is
    // a new one, which learns nothing sent before: `event` with `payload` reaches it along
    // with its first call. False, and nothing is done, when no clean-up is in place or the
    // final exit has begun.
    virtual bool restore_after_clean_up(std::string_view event, nlohmann::ordered_json payload) = 0;
};

class Application;
using AppHandle = std::shared_ptr<Application>;

// The background work of the client that lives in the command and connection layers. Each
// slot is filled by the wiring of the program (see setup.cpp); an empty slot is work this
// build does not carry yet.
struct Work {
    // Start-up tasks, each receiving an application handle.
    std::function<void(AppHandle)> startup_recheck;
    std::function<void(AppHandle)> startup_connect;
    std::function<void(AppHandle)> autosync_run;
    std::function<void(AppHandle)> wake_watch;
    std::function<void(AppHandle)> health_watch;
    // The one refresh pass after a new connection.
    std::function<void(AppHandle)> pass_after_connect;
    // The tray's connect: connects the active profile; a snapshot (which may be failed) or
    // the error.
    std::function<std::expected<ConnectionSnapshot, AppError>(AppState&)> connect_active;
    // Disconnect on the manager: the tray's entry and the quit task.
    std::function<std::expected<ConnectionSnapshot, AppError>(AppState&)> disconnect;
};

// The time limits of the quit task.
struct QuitTiming {
    std::chrono::milliseconds connect_grace{3000};
    std::chrono::milliseconds poll{50};
    std::chrono::milliseconds disconnect_limit{15000};
};

class Application : public EventSink, public std::enable_shared_from_this<Application> {
  public:
    Application(Shell& shell, Work work, QuitTiming quit_timing = {})
        : shell_(shell), work_(std::move(work)), quit_timing_(quit_timing) {}

    Shell& shell() const { return shell_; }
    const Work& work() const { return work_; }
    const QuitTiming& quit_timing() const { return quit_timing_; }

    // The state, once set-up has built it.
    std::shared_ptr<AppState> state() const;
    void set_state(std::shared_ptr<AppState> state);

    // Events go to every page through the shell.
    std::expected<void, std::string> emit(std::string_view event,
                                          const nlohmann::ordered_json& payload) override {
        return shell_.events().emit(event, payload);
    }

    // The tray generation and the connected mark of the state hook.
    std::atomic<std::uint64_t> tray_generation{0};
    std::atomic<bool> connected_mark{false};

  private:
    Shell& shell_;
    const Work work_;
    const QuitTiming quit_timing_;
    mutable std::mutex mutex_;
    std::shared_ptr<AppState> state_;
};

}  // namespace zorl_cli::app
