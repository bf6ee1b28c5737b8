// The update manager: the self-update's state machine over `AppUpdateStatus`, its camelCase
// snapshot for the page, the "app-update-*" events, and the steps that drive it: the check
// (check.cpp), the download with progress (download.cpp) and the install hand-over
// (install.cpp). Log target "zorl_cli_lib::update".
//
// One mutex guards `UpdateState`; it is held only for short field updates and copies, never
// across a network wait, a timer, a blocking task, an emit or a log record.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/task.hpp"
#include "src/core/events.hpp"
#include "src/update/updater.hpp"

namespace zorl_cli::update {

inline constexpr std::string_view log_target = "zorl_cli_lib::update";

inline constexpr std::string_view check_failed = "CHECK_FAILED";
inline constexpr std::string_view download_failed = "DOWNLOAD_FAILED";
inline constexpr std::string_view not_ready = "UPDATE_NOT_READY";

enum class AppUpdateStatus {
    idle,
    checking,
    downloading,
    ready,
    installing,
    restart_required,
    error,
};

// The wire name: "idle", "checking", ..., "restart_required", "error".
std::string_view status_name(AppUpdateStatus status);

struct AppUpdateSnapshot {
    AppUpdateStatus status = AppUpdateStatus::idle;
    std::string current_version;
    std::optional<std::string> version;
    std::optional<std::string> notes;
    std::optional<std::uint64_t> size;
    std::optional<double> percent;
    std::optional<std::string> error;

    // {"status","currentVersion","version","notes","size","percent","error"}, in this
    // order, absent values as null, the percent as a float.
    nlohmann::ordered_json to_json() const;
};

// A release found by the check together with the updater that found it.
struct PendingUpdate {
    Release release;
    std::shared_ptr<Updater> updater;
};

struct UpdateState {
    AppUpdateStatus status = AppUpdateStatus::idle;
    std::optional<std::string> version;
    std::optional<std::string> notes;
    std::optional<std::uint64_t> size;
    std::optional<double> percent;
    std::optional<std::string> error;
    std::optional<PendingUpdate> pending_update;
    std::optional<std::vector<std::uint8_t>> installer_bytes;
};

class UpdateManager {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Options {
        std::string current_version;  // default: the program's version
        UpdaterFactory updater;       // default: build_updater(build_settings(), ...)
        Clock clock;                  // default: steady_clock::now (progress throttle)
        std::chrono::milliseconds background_delay{10'000};
        // Runs after an install that failed (its failure returned or its task ended
        // abnormally), with the failure text, once the state records the outcome; outside
        // the lock. The updater's hand-over may have cleaned the shell up already.
        std::function<void(const std::string& failure)> install_failed;
    };

    // `events` reaches every page of the application.
    UpdateManager(std::shared_ptr<EventSink> events, Options options);
    explicit UpdateManager(std::shared_ptr<EventSink> events)
        : UpdateManager(std::move(events), Options{}) {}

    EventSink& events() const { return *events_; }
    const std::string& current_version() const { return options_.current_version; }
    const Options& options() const { return options_; }

    std::mutex mutex;
    UpdateState state;  // guarded by `mutex`

  private:
    std::shared_ptr<EventSink> events_;
    Options options_;
};

// A copy of the state as the page reads it.
AppUpdateSnapshot snapshot(UpdateManager& manager);
// The same from a state the caller reads under the manager's lock.
AppUpdateSnapshot snapshot_of(const UpdateManager& manager, const UpdateState& state);
// Drops the release: version, notes, size, percent, installer bytes, pending update. Leaves
// status and error. Called with the lock held.
void clear_release(UpdateState& state);
// Back to idle with no error and no release.
void reset(UpdateManager& manager);
// The failure path of the check and the download (`code` CHECK_FAILED or DOWNLOAD_FAILED):
// logs a warning, drops the release; a manual check ends in `error` with the text and the
// event "app-update-failed", a background check in `idle` silently.
void fail(UpdateManager& manager, std::string_view code, const std::string& text, bool manual);
// `restart_required` with `version`; emits "app-update-restart-required".
void mark_restart_required(UpdateManager& manager, const std::string& version);
// Emits one event; a failure is logged as a warning and otherwise ignored.
void emit(UpdateManager& manager, std::string_view event, const nlohmann::ordered_json& payload);

// Asks the manifest for a newer release (unless a check, download, ready package, install
// or restart is pending) and starts its download; never fails. Returns the snapshot.
AppUpdateSnapshot check(const std::shared_ptr<UpdateManager>& manager, bool manual);
// Waits the background delay (10 s), then checks once with manual false. Spawned at set-up.
zorl::base::Task<void> background_check(std::shared_ptr<UpdateManager> manager);
// The download task: fetches and verifies the package with progress events, then `ready`
// with "app-update-ready", or the failure path with DOWNLOAD_FAILED.
void download(std::shared_ptr<UpdateManager> manager, PendingUpdate pending, bool manual);
// Starts the installation of the ready package; the failure as plain text:
// "UPDATE_NOT_READY", the updater's failure text, or "安装任务异常结束：{}".
std::expected<void, std::string> install(UpdateManager& manager);

}  // namespace zorl_cli::update
