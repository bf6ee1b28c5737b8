#include "src/app/desktop.hpp"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/known_folders.hpp"
#include "base/log.hpp"
#include "base/task.hpp"
#include "base/text.hpp"
#include "src/app/application.hpp"
#include "src/app/lifecycle.hpp"
#include "src/app/setup.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/shell/browser_window.hpp"
#include "src/shell/clipboard.hpp"
#include "src/shell/event_hub.hpp"
#include "src/shell/file_dialog.hpp"
#include "src/shell/page_host.hpp"
#include "src/shell/single_instance.hpp"
#include "src/shell/tray.hpp"
#include "zorl_build_config.hpp"

namespace zorl_cli::app {

namespace {

// The answer to a command that arrives before set-up made the state reachable.
constexpr std::string_view kNotReady = "应用尚未就绪";

// A second start that could not reach the running instance: on standard error and in the log.
constexpr std::string_view kUnreachableLine =
    "zorl-cli: 已在运行的实例没有响应，本次启动未能打开窗口";
constexpr std::string_view kUnreachableLog = "已在运行的实例没有响应，本次启动未能打开窗口";

// The per-user application data folder: RoamingAppData joined with the identifier.
std::expected<std::filesystem::path, std::string> data_dir_of(const std::string& identifier) {
    auto roaming = zorl::base::known_folders::roaming_app_data();
    if (!roaming) return std::unexpected(roaming.error().describe());
    return *roaming / zorl::base::path_from_utf8(identifier);
}

// A start that did nothing: the running instance is there but did not answer.
int instance_unreachable(const SetupSteps& steps, const std::string& identifier) {
    lifecycle::write_stderr_line(kUnreachableLine);
    if (auto dir = data_dir_of(identifier)) (void)steps.init_logging(*dir);
    zorl::base::log::warn("zorl_cli_lib", "{}", kUnreachableLog);
    zorl::base::log::flush();
    return 1;
}

class DesktopShell final : public Desktop {
  public:
    explicit DesktopShell(std::string identifier) : identifier_(std::move(identifier)) {}
    // Never runs in practice: the process ends through ExitProcess with the shell in place,
    // since background tasks may still reach it.
    ~DesktopShell() override = default;

    void set_app(AppHandle app) override { app_ = std::move(app); }

    // The page host, serving the page and the bridge.
    std::expected<void, std::string> start_host() override {
        shell::PageHostOptions options;
        options.invoke = [this](std::string_view name, const nlohmann::ordered_json& args) {
            return invoke(name, args);
        };
        options.open_file = [](const std::vector<shell::FileFilter>& filters) {
            return shell::open_file_dialog(filters);
        };
        options.write_clipboard = [](std::string_view text) {
            return shell::write_clipboard_text(text);
        };
        auto host = shell::PageHost::start(hub_, std::move(options));
        if (!host) return std::unexpected(host.error());
        host_ = std::move(*host);
        return {};
    }

    // The hidden instance window: second starts and the system's exit requests.
    std::expected<void, std::string> create_instance_window() {
        shell::InstanceWindowHandlers handlers;
        handlers.show = [this] { lifecycle::on_single_instance(*app_); };
        // Once a quit has begun, or the clean-up before exit has run, a second start waits
        // for this process to end instead.
        handlers.ending = [this] {
            auto state = app_->state();
            return finished_ || cleaned_up_.load() || (state && state->quitting.load());
        };
        handlers.exit_request = [this] {
            if (lifecycle::on_exit_requested(app_)) ::PostQuitMessage(0);
        };
        handlers.session_end = [this] {
            // The session ends once this returns: the final shut-down runs first.
            final_exit();
            ::ExitProcess(0);
        };
        auto window = shell::InstanceWindow::create(zorl::base::widen(identifier_), handlers);
        if (!window) return std::unexpected(window.error().describe());
        instance_ = std::move(*window);
        return {};
    }

    // The main thread's loop; ends with the final exit.
    int loop() {
        MSG msg;
        while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        final_exit();
        return 0;
    }

    void final_exit() override {
        if (finished_) return;
        finished_ = true;
        {
            // A failed update hand-over brings nothing back from here on.
            std::lock_guard lock(window_mutex_);
            final_ = true;
        }
        lifecycle::on_final_exit(*app_);
        clean_up_before_exit();
        if (host_) host_->stop();
    }

    // ------------------------------------------------------------------ Shell
    EventSink& events() override { return hub_; }

    std::expected<std::filesystem::path, std::string> app_data_dir() override {
        return data_dir_of(identifier_);
    }

    std::expected<std::filesystem::path, std::string> resource_dir() override {
        auto exe = zorl::base::current_exe_path();
        if (!exe) return std::unexpected(exe.error().describe());
        return exe->parent_path();
    }

    void manage_state(std::shared_ptr<AppState> state) override {
        std::lock_guard lock(mutex_);
        state_ = std::move(state);
    }
    void manage_updates(std::shared_ptr<update::UpdateManager> updates) override {
        std::lock_guard lock(mutex_);
        updates_ = std::move(updates);
    }

    std::expected<void, std::string> build_tray(
        std::function<void(std::string_view)> on_item) override {
        auto tray = shell::Tray::create(zorl::base::widen(lifecycle::kTrayId),
                                        {
                                            {std::string(lifecycle::kItemStatus), "未连接", false},
                                            {std::string(lifecycle::kItemShow), "显示主界面", true},
                                            {std::string(lifecycle::kItemConnect), "连接", true},
                                            {std::string(lifecycle::kItemDisconnect), "断开", true},
                                            {std::string(lifecycle::kItemQuit), "退出", true},
                                        },
                                        0, std::move(on_item));
        if (!tray) return std::unexpected(tray.error());
        std::lock_guard lock(tray_mutex_);
        tray_ = std::move(*tray);
        return {};
    }
    // The tray is taken out under the lock and changed outside it: the state hook never
    // waits on another thread's change of the picture.
    bool set_tray_text(std::string_view item, std::string_view text) override {
        auto t = tray();
        return t && t->set_text(item, text);
    }
    bool set_tray_enabled(std::string_view item, bool enabled) override {
        auto t = tray();
        return t && t->set_enabled(item, enabled);
    }
    bool set_tray_picture(int index) override {
        auto t = tray();
        return t && t->set_picture(index);
    }

    // The window's operations and the clean-up's mark are taken in turn: a show that has
    // begun ends before the clean-up closes the window, and none begins after it.
    void show_main_window() override {
        std::lock_guard lock(window_mutex_);
        show_locked();
    }
    void hide_main_window() override {
        std::lock_guard lock(window_mutex_);
        if (window_) window_->hide();
    }

    void request_exit() override {
        // The same way in as the system's own request: WM_CLOSE to the instance window.
        if (instance_) ::PostMessageW(instance_->handle(), WM_CLOSE, 0, 0);
    }

    void spawn(std::string_view, std::function<void()> task) override {
        (void)zorl::base::spawn(std::move(task));
    }

    // Any thread, once (until a restore): the tray icon leaves the notification area and the
    // browser window is closed (its browser ended if it stays). The close waits for the browser and
    // the removal for the notification area, so the two run side by side.
    void clean_up_before_exit() override {
        shell::BrowserWindow* w = nullptr;
        {
            std::lock_guard lock(window_mutex_);
            if (cleaned_up_.load()) return;
            cleaned_up_.store(true);
            w = window_.get();
        }
        std::optional<zorl::base::Task<void>> closing;
        if (w) closing = zorl::base::spawn([w] { w->close(); });
        if (auto t = tray()) t->remove();
        if (closing) closing->wait();
    }

    bool restore_after_clean_up(std::string_view event, nlohmann::ordered_json payload) override {
        std::lock_guard lock(window_mutex_);
        if (!cleaned_up_.load() || final_) return false;
        {
            std::lock_guard note_lock(mutex_);
            note_ = Note{std::string(event), std::move(payload)};
        }
        if (auto t = tray()) (void)t->restore();
        cleaned_up_.store(false);
        show_locked();
        return true;
    }

  private:
    // An event for the next page, sent along with its first call.
    struct Note {
        std::string event;
        nlohmann::ordered_json payload;
    };

    shell::CommandResult invoke(std::string_view name, const nlohmann::ordered_json& args) {
        std::shared_ptr<AppState> state;
        std::shared_ptr<update::UpdateManager> updates;
        std::optional<Note> note;
        {
            std::lock_guard lock(mutex_);
            state = state_;
            updates = updates_;
            note = std::exchange(note_, std::nullopt);
        }
        // The page that calls is connected and listening: the event reaches it before the
        // answer.
        if (note) (void)hub_.emit(note->event, note->payload);
        if (!state) return std::unexpected(nlohmann::ordered_json(kNotReady));
        return commands::dispatch(*app_, *state, name, nlohmann::json::parse(args.dump()), updates);
    }

    std::shared_ptr<shell::Tray> tray() {
        std::lock_guard lock(tray_mutex_);
        return tray_;
    }

    void show_locked() {
        if (cleaned_up_.load()) return;
        if (auto* w = window_locked()) (void)w->show();
    }

    // The window `main`, made when it is first needed. Its browser profile (a cache, mostly)
    // is kept in the local application data, which does not travel with a roaming profile.
    shell::BrowserWindow* window_locked() {
        if (!window_ && host_) {
            auto local = zorl::base::known_folders::local_app_data();
            if (!local) return nullptr;
            shell::WindowSettings settings;
            settings.profile_folder =
                *local / zorl::base::path_from_utf8(identifier_) / "browser-profile";
            window_ = std::make_unique<shell::BrowserWindow>(host_->session_url(), settings);
        }
        return window_.get();
    }

    const std::string identifier_;
    AppHandle app_;
    shell::EventHub hub_;
    std::unique_ptr<shell::PageHost> host_;
    std::unique_ptr<shell::InstanceWindow> instance_;
    std::mutex mutex_;
    std::shared_ptr<AppState> state_;
    std::shared_ptr<update::UpdateManager> updates_;
    std::optional<Note> note_;
    // Guards the window, the clean-up's mark (read without it by the instance window) and
    // the final exit's.
    std::mutex window_mutex_;
    std::unique_ptr<shell::BrowserWindow> window_;
    std::atomic<bool> cleaned_up_{false};
    bool final_ = false;
    std::mutex tray_mutex_;
    // Shared with the calls under way; never released before the process ends, so the
    // icon's window is never destroyed off the main thread.
    std::shared_ptr<shell::Tray> tray_;
    bool finished_ = false;  // main thread only
};

}  // namespace

std::unique_ptr<Desktop> make_desktop(std::string identifier) {
    return std::make_unique<DesktopShell>(std::move(identifier));
}

int run() { return run(SetupSteps::real()); }

int run(const SetupSteps& steps) {
    const std::string identifier(zorl::build::app_identifier);

    // A second start hands over to the running instance and ends; it builds nothing. When
    // the running instance is on its way out, this start waits for it to end and goes on as
    // the first; when it is there but cannot be reached, this start says so and ends.
    const std::wstring wide_identifier = zorl::base::widen(identifier);
    auto claim = shell::claim_instance(wide_identifier);
    for (int attempt = 0; claim && !*claim; ++attempt) {
        if (attempt == 3) return 0;
        const auto outcome = shell::hand_over_to_running_instance(wide_identifier);
        if (outcome == shell::HandOver::unreachable) return instance_unreachable(steps, identifier);
        if (outcome != shell::HandOver::ended) return 0;
        claim = shell::claim_instance(wide_identifier);
    }
    std::optional<shell::InstanceLock> lock;
    if (claim) lock = std::move(*claim);

    // The shell lives as long as the process: tasks that set-up spawned hold the
    // application, which refers to it, so every way out ends the process from here with the
    // shell in place rather than taking it apart under them.
    DesktopShell desktop(identifier);
    auto app = std::make_shared<Application>(desktop, program_work());
    desktop.set_app(app);
    const auto fail = [](std::string_view what, const std::string& error) {
        lifecycle::write_stderr_line(fmt::format("zorl-cli: {}: {}", what, error));
        zorl::base::log::flush();
        ::ExitProcess(1);
    };
    if (auto built = desktop.start_host(); !built) fail("failed to build app", built.error());
    if (auto built = desktop.create_instance_window(); !built)
        fail("failed to build app", built.error());
    if (auto done = setup(app, steps, identifier); !done)
        fail("failed to set up app", done.error());
    const int code = desktop.loop();
    // The connection is down. Background tasks still hold the application: the process ends
    // here, before anything they use is taken apart.
    zorl::base::log::flush();
    ::ExitProcess(static_cast<UINT>(code));
}

}  // namespace zorl_cli::app
