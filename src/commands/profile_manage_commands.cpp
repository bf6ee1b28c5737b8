/*
 * Removes a stored profile, or changes its traffic scope in both the index and a running kernel. A
 * scope change goes to the kernel first: profile_set_traffic_scope calls apply_scope, then saves
 * the scope, and hands the returned ScopeChange to undo_scope when saving fails. apply_scope and
 * undo_scope each take the manager's operation lock for themselves, so it is not held while the
 * index is written, and both look at the connection state again once they have it.
 */
#include "src/commands/profile_manage_commands.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/task.hpp"
#include "src/commands/profile_commands.hpp"
#include "src/connection/controller.hpp"
#include "src/profiles/store.hpp"

namespace zorl_cli {

namespace log = zorl::base::log;
using Kind = ConnectionState::Kind;

namespace {
constexpr std::string_view kCommandsTarget = "zorl_cli_lib::commands";
constexpr std::string_view kRetryHint = "重试一次；仍然不行就断开重连。";

// The running connection counts as the profile's when it names it, or names none (a tunnel
// taken over without knowing its profile).
bool belongs_to(const ConnectionState& state, std::string_view id) {
    return state.config_id.empty() || state.config_id == id;
}
}  // namespace

namespace connection {

std::expected<ScopeApplied, AppError> apply_scope(ConnectionManager& m, TrafficScope scope,
                                                  std::string_view profile_id) {
    // Held to the end of the function, so the switch, the read-back and the rollback form one
    // operation. The state is read only after this, because the caller checked it without the
    // lock.
    auto permit = m.op_lock().acquire();
    const ConnectionState state = m.state();
    if (!state.is(Kind::connected) || !belongs_to(state, profile_id))
        return ScopeApplied{m.snapshot(), std::nullopt};

    // Works on a copy, so the record is not held during the controller requests below. All three
    // tags are required, even though a single switch uses only one of the two members.
    const auto record = m.with_record([](ConnectionRecord& r) { return r.scope_switch; });
    if (!record || !record->selector || !record->direct || !record->proxy)
        return std::unexpected(AppError::make("SCOPE_UNSUPPORTED", "这套配置不能切换流量范围")
                                   .with_hint("保持智能模式即可。"));
    const std::string& group = *record->selector;
    // Global picks the proxy member; any other scope picks the direct one.
    const std::string& target = scope == TrafficScope::global ? *record->proxy : *record->direct;

    const auto endpoint = m.controller();
    if (!endpoint)
        return std::unexpected(AppError::make("NOT_RUNNING", "隧道没有在运行，无法切换流量范围"));

    // Without the current member there is nothing to go back to; that is no error.
    std::optional<std::string> previous;
    // Must come before the put, which overwrites the answer. It stays empty when the request fails
    // or the group reports no member, and then neither the rollback below nor undo_scope can be
    // used.
    if (auto now = controller::get(m.http(), endpoint->addr, endpoint->secret, group); now)
        previous = *now;

    if (auto put = controller::put(m.http(), endpoint->addr, endpoint->secret, group, target); !put)
        return std::unexpected(AppError::make("SWITCH_FAILED", "切换流量范围失败：" + put.error())
                                   .with_hint(std::string(kRetryHint)));
    // An accepted put is not taken as proof; the switch counts only when the group itself reports
    // the target.
    auto back = controller::get(m.http(), endpoint->addr, endpoint->secret, group);
    if (!back)
        return std::unexpected(AppError::make("SWITCH_FAILED", "切换后读不回来：" + back.error()));
    // A group that reports no member also counts as a mismatch. The way back is one attempt whose
    // outcome is dropped, since the caller gets SWITCH_FAILED either way.
    if (*back != target) {
        if (previous)
            (void)controller::put(m.http(), endpoint->addr, endpoint->secret, group, *previous);
        return std::unexpected(AppError::make("SWITCH_FAILED", "切换流量范围没有生效")
                                   .with_hint(std::string(kRetryHint)));
    }
    log::info(kLogTarget, "切换流量范围 -> {}", log_name(scope));
    ScopeApplied out{m.snapshot(), std::nullopt};
    // For a group moved from A to B this returns {group, A}. If it was on B already, change stays
    // empty, and a failed save later leaves the group alone.
    if (previous && *previous != target) out.change = ScopeChange{group, *previous};
    return out;
}

void undo_scope(ConnectionManager& m, const ScopeChange& change) {
    auto permit = m.op_lock().acquire();
    // The lock was free between apply_scope and this call, so the connection may have ended; then
    // there is no group left to move back.
    if (!m.state().is(Kind::connected)) return;
    const auto endpoint = m.controller();
    if (!endpoint) return;
    if (auto put = controller::put(m.http(), endpoint->addr, endpoint->secret, change.group,
                                   change.previous);
        !put) {
        log::warn(kLogTarget, "流量范围回退失败：{}", put.error());
        return;
    }
    log::info(kLogTarget, "流量范围已回退");
}

}  // namespace connection

namespace commands {

namespace {
AppError gone() { return AppError::not_found("这套配置已经不存在了").with_hint("刷新列表。"); }
}  // namespace

std::expected<void, AppError> profile_remove(EventSink& app, AppState& state, std::string_view id) {
    // A malformed id would otherwise be found only after the index was saved.
    if (auto checked = store::check_id(id); !checked) return std::unexpected(checked.error());
    // The index goes first: when this fails, the stored link has not been touched and the profile
    // is still complete.
    if (auto removed = store::remove(state.profiles, id); !removed)
        return std::unexpected(removed.error());

    // The secret store may block (Credential Manager, file lock): on a blocking thread.
    std::shared_ptr<SecretStore> secrets = state.secrets;
    // The job holds its own share of the secret store and its own copy of the id. Having no secret
    // store counts as success.
    auto job = zorl::base::spawn([secrets, key = std::string(id)]() {
        return secrets ? secrets->remove(key) : std::expected<void, std::string>{};
    });
    // The profile is already gone at this point, so a returned error or an exception from the job
    // only reaches the log, and the event below is still sent.
    try {
        if (auto deleted = job.get(); !deleted)
            log::warn(kCommandsTarget, "删除订阅链接失败 id={}：{}", id, deleted.error());
    } catch (const std::exception& e) {
        log::warn(kCommandsTarget, "删除订阅链接失败 id={}：{}", id, exception_text(e));
    } catch (...) {
        log::warn(kCommandsTarget, "删除订阅链接失败 id={}", id);
    }
    emit_profiles_changed(app, state);
    return {};
}

std::expected<ConnectionSnapshot, AppError> profile_set_traffic_scope(EventSink& app,
                                                                      AppState& state,
                                                                      std::string_view id,
                                                                      TrafficScope scope) {
    ConnectionManager& m = *state.connection;
    auto stored = store::get(state.profiles, id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::unexpected(gone());
    // An unchanged scope ends here, with no kernel request, no write and no event.
    if ((*stored)->traffic_scope == scope) return m.snapshot();

    const ConnectionSnapshot before = m.snapshot();
    if (before.state.is(Kind::connecting) || before.state.is(Kind::disconnecting))
        return std::unexpected(
            AppError::make("BUSY", "上一次连接还没结束").with_hint("等它完成，或者先断开。"));

    std::optional<connection::ScopeChange> applied;
    // In any other case, such as an idle manager or another profile's connection, the scope is
    // only stored.
    if (before.state.is(Kind::connected) && belongs_to(before.state, id)) {
        auto done = connection::apply_scope(m, scope, id);
        // Leaves before the store is written, so a refused switch keeps the old scope on the
        // profile.
        if (!done) return std::unexpected(std::move(done.error()));
        applied = std::move(done->change);
    }

    // Only this field changes, so a concurrent change of another field is kept.
    auto saved = store::update(state.profiles, id, [scope](Profile& p) {
        // Another call may have stored the same scope since the check above.
        if (p.traffic_scope == scope) return false;
        p.traffic_scope = scope;
        return true;
    });
    // Saving fails in two ways: an error from the store, or an empty result because the profile
    // was removed meanwhile. Both must undo the kernel change.
    if (!saved || !*saved) {
        // The kernel must not run a scope that the profile does not hold.
        if (applied) connection::undo_scope(m, *applied);
        if (!saved) return std::unexpected(std::move(saved.error()));
        return std::unexpected(gone());
    }
    emit_profiles_changed(app, state);
    log::info(kCommandsTarget, "流量范围 profile={} -> {}", id, log_name(scope));
    return m.snapshot();
}

}  // namespace commands
}  // namespace zorl_cli
