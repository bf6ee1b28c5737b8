// Keeping the manager in line with the tunnel that the privileged service runs: following a
// TUN connection, noticing its end, and taking over a tunnel after a restart of the client.
// Nothing here waits for the operation lock: each write is made only when a try of the lock
// succeeds and the state still equals the copy taken before the blocking calls.
#include "base/log.hpp"
#include "src/connection/connect.hpp"
#include "src/connection/connect_flow.hpp"
#include "src/kernel/assemble.hpp"
#include "src/kernel/outbounds.hpp"
#include "src/kernel/route_scope.hpp"

namespace zorl_cli::connection {

namespace log = zorl::base::log;

namespace {

// Expects `copy` to be a connected state. The service is asked without the lock, then the answer
// is applied only if the record still equals `copy`.
void follow_connected(ConnectionManager& m, zorl_tun::TunSession& session,
                      const ConnectionState& copy) {
    if (!m.is_tun_mode()) return;
    const auto found = session.reconcile();
    if (found.connected) {
        const std::string since = session.since().value_or("");
        auto permit = m.op_lock().try_acquire();
        if (!permit) return;
        m.with_record([&](ConnectionRecord& r) {
            // The state may have changed while the service was being asked; without this test the
            // pid could be written into a different connection.
            if (r.state != copy || !r.state.is(ConnectionState::Kind::connected)) return;
            r.state.pid = found.pid;
            // Filled only when empty, so a start time already recorded stays as it is.
            if (r.state.since.empty()) r.state.since = since;
        });
        return;
    }
    auto permit = m.op_lock().try_acquire();
    if (!permit) return;
    const bool gone = m.with_record(
        [&](ConnectionRecord& r) { return r.state == copy && r.mode == ConnectMode::tun; });
    if (!gone) return;
    m.clear_record();
    // The record is cleared by now, so stopping the sampler and publishing need not keep other
    // operations waiting.
    permit.release();
    m.stop_sampler();
    log::warn(kLogTarget, "后台隧道已被外部停止，连接状态回到未连接");
    m.publish();
}

}  // namespace

// Either follows a connected tunnel or takes over one that runs without the manager knowing.
// Whatever is thrown ends here as a log line, so a failed check does not end the caller's loop.
void watch_tun_exit(ConnectionManager& m, const std::optional<ActiveProfile>& active) {
    try {
        if (m.quitting_flag().load() || !m.tun()) return;
        ConnectionState copy;
        {
            // A held lock means an operation is under way, so this check is given up and a later
            // call looks again.
            auto permit = m.op_lock().try_acquire();
            if (!permit) return;
            copy = m.state();
        }
        if (copy.is(ConnectionState::Kind::connecting) ||
            copy.is(ConnectionState::Kind::disconnecting))
            return;
        zorl_tun::TunSession& session = *m.tun();
        if (copy.is(ConnectionState::Kind::connected)) {
            follow_connected(m, session, copy);
            return;
        }
        if (session.has_intent()) return;
        const auto found = session.reconcile();
        if (!found.connected) return;
        // `copy` goes along as the expected state, so a connect begun since then wins over the
        // takeover.
        reconcile(m, found.pid, active, copy);
    } catch (...) {
        log::warn(kLogTarget, "隧道巡检异常：{}", detail::describe(std::current_exception()));
    }
}

// Takes over a running tunnel as a connected state. The profile only adds detail: without one the
// config id stays empty, and with a text that does not parse the id is kept but there is no
// selector, so a later select_node answers NO_SELECTOR.
void reconcile(ConnectionManager& m, std::uint32_t pid, const std::optional<ActiveProfile>& active,
               const ConnectionState& expected) {
    if (!m.tun()) return;
    const std::string since = m.tun()->since().value_or("");
    std::optional<std::string> selector;
    std::optional<RouteSelector> scope;
    std::string config_id;
    if (active) {
        config_id = active->id;
        if (auto parsed = assemble::parse_config(active->config_text)) {
            selector = selector_tag(*parsed);
            RouteSelector found = assemble::scope_switch(*parsed);
            // Kept only when all three parts were found; a partial scope switch is treated as
            // none.
            if (found.selector && found.direct && found.proxy) scope = std::move(found);
        }
    }

    // Parsing is finished before the lock is tried, which keeps the locked part down to the record
    // update.
    auto permit = m.op_lock().try_acquire();
    if (!permit) return;
    const bool taken = m.with_record([&](ConnectionRecord& r) {
        if (r.state != expected) return false;
        r.mode = ConnectMode::tun;
        r.selector_tag = selector;
        r.scope_switch = scope;
        r.state = ConnectionState::connected(config_id, pid, since, std::nullopt);
        m.set_failed_at(std::nullopt);
        return true;
    });
    permit.release();
    if (!taken) return;
    log::info(kLogTarget, "对账：服务端确认隧道在跑，接手已连接状态 pid={}", pid);
    m.publish();
}

}  // namespace zorl_cli::connection
