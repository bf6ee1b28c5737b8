// Connect, TUN branch: the configuration is assembled and sanitised here and run by the
// privileged service, which answers with the tunnel's process and controller.
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/log.hpp"
#include "src/connection/connect_flow.hpp"
#include "src/kernel/assemble.hpp"
#include "src/kernel/outbounds.hpp"
#include "src/kernel/sanitize.hpp"

namespace zorl_cli::connection::detail {

namespace log = zorl::base::log;

namespace {

// The failure routine for an error of the helper, with the texts of its code.
AppError fail_tun(ConnectionManager& m, const zorl_tun::TunClientError& error) {
    return m.fail("连接", tun_code(error.code()), error.message(),
                  std::string(tun_reason(error.code())), std::string(tun_hint(error.code())));
}

// Ends the session's start intent however the start ends.
class IntentScope {
  public:
    IntentScope(zorl_tun::TunSession& session, const zorl_tun::StartTicket& ticket)
        : session_(session), ticket_(ticket) {}
    ~IntentScope() {
        try {
            session_.clear_intent(ticket_);
        } catch (...) {
        }
    }
    IntentScope(const IntentScope&) = delete;
    IntentScope& operator=(const IntentScope&) = delete;

  private:
    zorl_tun::TunSession& session_;
    const zorl_tun::StartTicket& ticket_;
};

}  // namespace

std::expected<ConnectionSnapshot, AppError> connect_tun(ConnectFlow& flow) {
    ConnectionManager& m = flow.m;
    const Profile& profile = flow.profile;
    if (!m.tun()) return std::unexpected(m.fail_abnormal("连接", "TUN 会话没有装配"));
    zorl_tun::TunSession& session = *m.tun();

    auto parsed = assemble::parse_config(flow.config_text);
    if (!parsed) return std::unexpected(fail_with(m, parsed.error()));

    AssembleParams params;
    params.mode = ConnectMode::tun;
    params.scope = profile.traffic_scope;
    auto assembled = assemble::build_config(*parsed, params);
    if (!assembled) return std::unexpected(fail_with(m, assembled.error()));
    const RouteSelector scope_switch = assembled->route_selector;
    auto sanitized = assemble::sanitize(std::move(*assembled));
    if (!sanitized) return std::unexpected(fail_with(m, sanitized.error()));
    if (auto checked = check_rule_sets_tun(m, *sanitized); !checked)
        return std::unexpected(fail_with(m, checked.error()));
    const auto selector = selector_tag(*parsed);

    std::string text;
    try {
        text = sanitized->dump();
    } catch (const std::exception& e) {
        return std::unexpected(
            m.fail("连接", codes::internal, fmt::format("序列化配置失败：{}", e.what()), "", ""));
    }

    flow.stage = "授权检查线程异常：{}";
    if (auto helper = session.backend()->ensure_helper(); !helper)
        return std::unexpected(fail_tun(m, helper.error()));
    flow.stage = "检查后台组件线程异常：{}";
    if (m.pre_start())
        if (auto present = m.pre_start()->pre_start_check(); !present)
            return std::unexpected(fail_tun(m, present.error()));
    flow.stage = "连接线程异常：{}";

    m.with_record([&](ConnectionRecord& r) {
        r.mode = ConnectMode::tun;
        r.selector_tag = selector;
        r.scope_switch = scope_switch;
        // A tunnel has no local proxy port, and its uptime counts from the service's start
        // time: nothing of an earlier system-proxy connection may show through.
        r.proxy_port.reset();
        r.connected_at.reset();
        r.state = ConnectionState::connecting(profile.id);
    });
    m.publish();

    flow.stage = "启动线程异常：{}";
    flow.tunnel_started = true;
    const zorl_tun::StartContext context{profile.id, profile.name, m.selected_node()};
    auto started = [&] {
        zorl_tun::StartTicket ticket = session.record_intent(profile.id);
        IntentScope intent(session, ticket);
        return session.start(ticket, text, context);
    }();
    flow.stage = "连接线程异常：{}";
    if (!started) {
        if (const auto& detail = started.error().detail())
            log::warn(kLogTarget, "TUN start 诊断：{}", detail->dump());
        return std::unexpected(fail_tun(m, started.error()));
    }

    const auto ready = ready_wait(
        m, started->clash_api, [&] { return session.reconcile().connected; },
        "隧道进程启动后又退出了", "隧道起来了，但控制口 {} 秒内没有响应");
    if (!ready) {
        std::expected<void, zorl_tun::TunClientError> stopped;
        std::optional<std::string> broken;
        try {
            stopped = session.stop(m.options().shutdown_stop_limit);
        } catch (...) {
            broken = describe(std::current_exception());
        }
        try {
            (void)session.post_stop_hook();
        } catch (...) {
        }
        // A failed ready wait is recorded as such whatever the roll-back gave. A cancel
        // would end idle, but a tunnel that did not stop still runs.
        if (ready.error().code() == "CANCELED") {
            if (broken) return std::unexpected(fail_stop_abnormal(m, "停止线程异常：{}", *broken));
            if (!stopped) return std::unexpected(fail_tunnel_stop(m, stopped.error()));
        }
        return after_ready_failure(m, ready.error());
    }

    return connected_tail(flow, started->clash_api, started->pid, ConnectMode::tun,
                          [&] { return stop(m); });
}

}  // namespace zorl_cli::connection::detail
