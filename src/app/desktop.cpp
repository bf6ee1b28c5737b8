#include "src/app/desktop.hpp"

#include <windows.h>

#include <mutex>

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

class DesktopShell final : public Shell {
  public:
    explicit DesktopShell(std::string identifier) : identifier_(std::move(identifier)) {}
    ~DesktopShell() override { close(); }

    void set_app(AppHandle app) { app_ = std::move(app); }

    // The page host, serving the page and the bridge.
    std::expected<void, std::string> start_host() {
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

    void final_exit() {
        if (finished_) return;
        finished_ = true;
        lifecycle::on_final_exit(*app_);
        close();
    }

    // ------------------------------------------------------------------ Shell
    EventSink& events() override { return hub_; }

    std::expected<std::filesystem::path, std::string> app_data_dir() override {
        auto roaming = zorl::base::known_folders::roaming_app_data();
        if (!roaming) return std::unexpected(roaming.error().describe());
        return *roaming / zorl::base::path_from_utf8(identifier_);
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
        auto menu = shell::TrayMenu::create({
            {std::string(lifecycle::kItemStatus), "未连接", false},
            {std::string(lifecycle::kItemShow), "显示主界面", true},
            {std::string(lifecycle::kItemConnect), "连接", true},
            {std::string(lifecycle::kItemDisconnect), "断开", true},
            {std::string(lifecycle::kItemQuit), "退出", true},
        });
        if (!menu) return std::unexpected(menu.error());
        HICON idle = shell::make_tray_picture(0);
        auto icon = shell::TrayIcon::create(zorl::base::widen(lifecycle::kTrayId), idle, **menu,
                                            std::move(on_item));
        if (idle) ::DestroyIcon(idle);
        if (!icon) return std::unexpected(icon.error());
        std::lock_guard lock(tray_mutex_);
        menu_ = std::move(*menu);
        tray_ = std::move(*icon);
        return {};
    }
    bool set_tray_text(std::string_view item, std::string_view text) override {
        std::lock_guard lock(tray_mutex_);
        return menu_ && menu_->set_text(item, text);
    }
    bool set_tray_enabled(std::string_view item, bool enabled) override {
        std::lock_guard lock(tray_mutex_);
        return menu_ && menu_->set_enabled(item, enabled);
    }
    bool set_tray_picture(int index) override {
        HICON picture = shell::make_tray_picture(index);
        if (!picture) return false;
        bool ok = false;
        {
            std::lock_guard lock(tray_mutex_);
            ok = tray_ && tray_->set_picture(picture);
        }
        ::DestroyIcon(picture);
        return ok;
    }

    void show_main_window() override {
        if (auto* w = window()) (void)w->show();
    }
    void hide_main_window() override {
        std::lock_guard lock(mutex_);
        if (window_) window_->hide();
    }

    void request_exit() override {
        // The same way in as the system's own request: WM_CLOSE to the instance window.
        if (instance_) ::PostMessageW(instance_->handle(), WM_CLOSE, 0, 0);
    }

    void spawn(std::string_view, std::function<void()> task) override {
        (void)zorl::base::spawn(std::move(task));
    }

  private:
    shell::CommandResult invoke(std::string_view name, const nlohmann::ordered_json& args) {
        std::shared_ptr<AppState> state;
        std::shared_ptr<update::UpdateManager> updates;
        {
            std::lock_guard lock(mutex_);
            state = state_;
            updates = updates_;
        }
        if (!state) return std::unexpected(nlohmann::ordered_json(kNotReady));
        return commands::dispatch(*app_, *state, name, nlohmann::json::parse(args.dump()), updates);
    }

    // The window `main`, made when it is first needed (its profile folder is in the data
    // folder).
    shell::BrowserWindow* window() {
        std::lock_guard lock(mutex_);
        if (!window_ && host_) {
            auto data = app_data_dir();
            if (!data) return nullptr;
            shell::WindowSettings settings;
            settings.profile_folder = *data / "browser-profile";
            window_ = std::make_unique<shell::BrowserWindow>(host_->session_url(), settings);
        }
        return window_.get();
    }

    void close() {
        {
            std::lock_guard lock(tray_mutex_);
            tray_.reset();
            menu_.reset();
        }
        if (host_) host_->stop();
    }

    const std::string identifier_;
    AppHandle app_;
    shell::EventHub hub_;
    std::unique_ptr<shell::PageHost> host_;
    std::unique_ptr<shell::InstanceWindow> instance_;
    std::mutex mutex_;
    std::shared_ptr<AppState> state_;
    std::shared_ptr<update::UpdateManager> updates_;
    std::unique_ptr<shell::BrowserWindow> window_;
    std::mutex tray_mutex_;
    std::unique_ptr<shell::TrayMenu> menu_;
    std::unique_ptr<shell::TrayIcon> tray_;
    bool finished_ = false;
};

}  // namespace

int run() { return run(SetupSteps::real()); }

int run(const SetupSteps& steps) {
    const std::string identifier(zorl::build::app_identifier);

    // A second start hands over to the running instance and ends; it builds nothing.
    auto claim = shell::claim_instance(zorl::base::widen(identifier));
    if (claim && !*claim) {
        (void)shell::hand_over_to_running_instance(zorl::base::widen(identifier));
        return 0;
    }
    std::optional<shell::InstanceLock> lock;
    if (claim) lock = std::move(*claim);

    DesktopShell desktop(identifier);
    auto app = std::make_shared<Application>(desktop, program_work());
    desktop.set_app(app);
    if (auto built = desktop.start_host(); !built) {
        lifecycle::write_stderr_line(
            fmt::format("zorl-cli: failed to build app: {}", built.error()));
        return 1;
    }
    if (auto built = desktop.create_instance_window(); !built) {
        lifecycle::write_stderr_line(
            fmt::format("zorl-cli: failed to build app: {}", built.error()));
        return 1;
    }
    if (auto done = setup(app, steps, identifier); !done) {
        lifecycle::write_stderr_line(
            fmt::format("zorl-cli: failed to set up app: {}", done.error()));
        return 1;
    }
    const int code = desktop.loop();
    // The connection is down. Background tasks still hold the application: the process ends
    // here, before anything they use is taken apart.
    zorl::base::log::flush();
    ::ExitProcess(static_cast<UINT>(code));
}

}  // namespace zorl_cli::app
