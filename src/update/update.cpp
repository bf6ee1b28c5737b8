/*
 * Holds the state changes shared by the update steps and the way they are reported. snapshot,
 * reset, fail and mark_restart_required lock the mutex themselves and must not be called with it
 * held; snapshot_of and clear_release rely on the caller's lock. fail and mark_restart_required
 * change the state first and emit after unlocking, so a listener that asks for a snapshot neither
 * blocks nor sees the old status.
 */
#include "src/update/update.hpp"

#include "base/log.hpp"
#include "src/core/error.hpp"
#include "zorl_build_config.hpp"

namespace zorl_cli::update {

namespace log = zorl::base::log;

std::string_view status_name(AppUpdateStatus status) {
    switch (status) {
        case AppUpdateStatus::idle:
            return "idle";
        case AppUpdateStatus::checking:
            return "checking";
        case AppUpdateStatus::downloading:
            return "downloading";
        case AppUpdateStatus::ready:
            return "ready";
        case AppUpdateStatus::installing:
            return "installing";
        case AppUpdateStatus::restart_required:
            return "restart_required";
        case AppUpdateStatus::error:
            return "error";
    }
    // Reached for a value outside the enumeration; the switch has no default, so compilers can
    // warn about an enumerator left out.
    return "error";
}

namespace {

template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json AppUpdateSnapshot::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["status"] = status_name(status);
    j["currentVersion"] = current_version;
    j["version"] = or_null(version);
    j["notes"] = or_null(notes);
    j["size"] = or_null(size);
    j["percent"] = or_null(percent);
    j["error"] = or_null(error);
    return j;
}

UpdateManager::UpdateManager(std::shared_ptr<EventSink> events, Options options)
    : events_(std::move(events)), options_(std::move(options)) {
    // Must come before the default updater is built, because that lambda captures its own copy of
    // the version. Settings are built anew on each call of the factory.
    if (options_.current_version.empty()) options_.current_version = zorl::build::version;
    if (!options_.updater) {
        options_.updater = [version = options_.current_version] {
            return build_updater(build_settings(), version);
        };
    }
    if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
}

AppUpdateSnapshot snapshot_of(const UpdateManager& manager, const UpdateState& st) {
    AppUpdateSnapshot s;
    s.status = st.status;
    s.version = st.version;
    s.notes = st.notes;
    s.size = st.size;
    s.percent = st.percent;
    s.error = st.error;
    s.current_version = manager.current_version();
    return s;
}

AppUpdateSnapshot snapshot(UpdateManager& manager) {
    std::lock_guard lock(manager.mutex);
    return snapshot_of(manager, manager.state);
}

// Status and error stay untouched, so callers set those themselves under the same lock.
void clear_release(UpdateState& state) {
    state.version.reset();
    state.notes.reset();
    state.size.reset();
    state.percent.reset();
    state.installer_bytes.reset();
    state.pending_update.reset();
}

void reset(UpdateManager& manager) {
    std::lock_guard lock(manager.mutex);
    manager.state.status = AppUpdateStatus::idle;
    manager.state.error.reset();
    clear_release(manager.state);
}

void fail(UpdateManager& manager, std::string_view code, const std::string& text, bool manual) {
    log::warn(log_target, "应用更新：{}：{}", code, text);
    {
        std::lock_guard lock(manager.mutex);
        clear_release(manager.state);
        // A background failure leaves no trace in the state, while a manual one keeps its text for
        // the page to show.
        if (manual) {
            manager.state.status = AppUpdateStatus::error;
            manager.state.error = text;
        } else {
            manager.state.status = AppUpdateStatus::idle;
            manager.state.error.reset();
        }
    }
    if (manual) {
        nlohmann::ordered_json payload = nlohmann::ordered_json::object();
        payload["code"] = code;
        payload["message"] = text;
        emit(manager, "app-update-failed", payload);
    }
}

void mark_restart_required(UpdateManager& manager, const std::string& version) {
    {
        std::lock_guard lock(manager.mutex);
        UpdateState& st = manager.state;
        st.status = AppUpdateStatus::restart_required;
        // Notes, size and percent are kept for display. Dropping the bytes frees the package's
        // memory, and the pending update is no longer needed once installed.
        st.version = version;
        st.error.reset();
        st.pending_update.reset();
        st.installer_bytes.reset();
    }
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["version"] = version;
    emit(manager, "app-update-restart-required", payload);
}

void emit(UpdateManager& manager, std::string_view event, const nlohmann::ordered_json& payload) {
    std::expected<void, std::string> sent;
    // A thrown std::exception is turned into the same error value as a returned failure, so both
    // end in the one warning below and the caller's state change stands.
    try {
        sent = manager.events().emit(event, payload);
    } catch (const std::exception& e) {
        sent = std::unexpected(exception_text(e));
    }
    if (!sent) log::warn(log_target, "应用更新：emit {} 失败：{}", event, sent.error());
}

}  // namespace zorl_cli::update
