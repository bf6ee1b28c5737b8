// A shell that records what the client asks of it, for the tests of set-up and lifecycle.
#pragma once

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/app/application.hpp"
#include "src/shell/tray.hpp"

namespace app_test {

using zorl_cli::app::Shell;

// Every event emitted, in order.
class RecordingSink : public zorl_cli::EventSink {
  public:
    // Takes the lock because tasks started by spawn may emit from their own threads. It stores a
    // copy of the payload and always reports success, so no test sees a failing page.
    std::expected<void, std::string> emit(std::string_view event,
                                          const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), payload);
        return {};
    }
    // Returns a copy, so a test can walk the events while other threads still emit.
    std::vector<std::pair<std::string, nlohmann::ordered_json>> taken() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
};

// The fields below are the controls a test sets before set-up runs, and the overrides read them.
// An override that can fail writes its call down first, so a step that failed still shows in
// calls(). restore_after_clean_up differs: a refused restore leaves no trace.
class RecordingShell : public Shell {
  public:
    // Calls in order: "data_dir", "resource_dir", "manage_state", "manage_updates", "tray",
    // "text:<item>=<text>", "enabled:<item>=<0|1>", "picture:<n>", "show", "hide", "exit",
    // "clean_up", "restore:<event>=<payload>", "spawn:<name>".
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Locks mutex_ itself, so no caller may already hold it.
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Compares whole entries: "show" does not count "spawn:show", and a bare "spawn:" matches
    // nothing.
    std::size_t count(std::string_view call) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
    }

    // Spawned tasks are kept here; run_tasks runs them (in spawn order) unless run_spawned.
    std::vector<std::pair<std::string, std::function<void()>>> take_tasks() {
        std::lock_guard lock(mutex_);
        // Leaves the list empty, so a task is handed out once.
        return std::exchange(tasks_, {});
    }

    zorl_cli::EventSink& events() override { return sink; }
    std::expected<std::filesystem::path, std::string> app_data_dir() override {
        record("data_dir");
        if (!data_dir_error.empty()) return std::unexpected(data_dir_error);
        return data_dir;
    }
    std::expected<std::filesystem::path, std::string> resource_dir() override {
        record("resource_dir");
        return resource;
    }
    void manage_state(std::shared_ptr<zorl_cli::AppState> state) override {
        record("manage_state");
        // Set before the hook below, which can therefore already reach the state through the
        // shell. The hook runs inside this call, before set-up goes on.
        managed = state;
        if (on_manage_state) on_manage_state(*state);
    }
    void manage_updates(std::shared_ptr<zorl_cli::update::UpdateManager>) override {
        record("manage_updates");
    }
    std::expected<void, std::string> build_tray(std::function<void(std::string_view)>) override {
        record("tray");
        if (!tray_error.empty()) return std::unexpected(tray_error);
        // Without real_menu the tray counts as built but menu_ stays null. The text and enabled
        // setters then still record their calls, yet return false.
        if (real_menu) {
            auto menu = zorl_cli::shell::TrayMenu::create({{"tray-status", "未连接", false},
                                                           {"tray-show", "显示主界面", true},
                                                           {"tray-connect", "连接", true},
                                                           {"tray-disconnect", "断开", true},
                                                           {"tray-quit", "退出", true}});
            if (!menu) return std::unexpected(menu.error());
            menu_ = std::move(*menu);
        }
        return {};
    }
    bool set_tray_text(std::string_view item, std::string_view text) override {
        record(fmt::format("text:{}={}", item, text));
        return menu_ && menu_->set_text(item, text);
    }
    bool set_tray_enabled(std::string_view item, bool enabled) override {
        record(fmt::format("enabled:{}={}", item, enabled ? 1 : 0));
        return menu_ && menu_->set_enabled(item, enabled);
    }
    bool set_tray_picture(int index) override {
        record(fmt::format("picture:{}", index));
        return true;
    }
    void show_main_window() override { record("show"); }
    void hide_main_window() override { record("hide"); }
    void request_exit() override { record("exit"); }
    void clean_up_before_exit() override {
        record("clean_up");
        cleaned_up = true;
    }
    bool restore_after_clean_up(std::string_view event, nlohmann::ordered_json payload) override {
        // A restore counts only after a clean-up and uses it up: clean up, restore, restore gives
        // true and then false, with one "restore:" entry.
        if (!cleaned_up) return false;
        cleaned_up = false;
        record(fmt::format("restore:{}={}", event, payload.dump()));
        return true;
    }
    void spawn(std::string_view name, std::function<void()> task) override {
        // Must come before the lock below, since record takes the same non-recursive mutex.
        record(fmt::format("spawn:{}", name));
        std::lock_guard lock(mutex_);
        if (run_spawned) {
            // The thread starts while mutex_ is held. If the task records something at once, it
            // waits until the thread is stored in running_.
            running_.emplace_back(std::move(task));
            return;
        }
        tasks_.emplace_back(std::string(name), std::move(task));
    }

    // The shell keeps ownership. Null until build_tray has succeeded with real_menu set.
    zorl_cli::shell::TrayMenu* menu() { return menu_.get(); }

    // Tasks that run by themselves hold the application, which refers to this shell: they
    // end before it does.
    ~RecordingShell() override { join_running(); }
    void join_running() {
        std::vector<std::thread> running;
        {
            // The lock covers just the swap. Joining under it would deadlock with a task that is
            // waiting to record a call.
            std::lock_guard lock(mutex_);
            running.swap(running_);
        }
        for (auto& t : running) t.join();
    }

    RecordingSink sink;
    std::filesystem::path data_dir;
    std::string data_dir_error;
    std::expected<std::filesystem::path, std::string> resource{std::filesystem::path("C:\\zorl")};
    std::string tray_error;
    bool real_menu = false;
    std::atomic<bool> cleaned_up{false};
    std::atomic<bool> run_spawned{false};
    std::shared_ptr<zorl_cli::AppState> managed;
    std::function<void(zorl_cli::AppState&)> on_manage_state;

  private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::pair<std::string, std::function<void()>>> tasks_;
    // Has to be empty when the shell is destroyed, because destroying a joinable std::thread
    // terminates the process.
    std::vector<std::thread> running_;
    std::unique_ptr<zorl_cli::shell::TrayMenu> menu_;
};

}  // namespace app_test
