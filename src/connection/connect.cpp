// Connect: the guards at entry, the ready wait, the connected tail, the failure routine,
// the settling of an abnormal end, and the system-proxy branch.
#include "src/connection/connect.hpp"

#include <atomic>
#include <cctype>

#include <fmt/format.h>

#include "base/log.hpp"
#include "src/connection/connect_flow.hpp"
#include "src/connection/controller.hpp"
#include "src/kernel/assemble.hpp"
#include "src/kernel/outbounds.hpp"
#include "src/proxy/lease.hpp"
#include "src/proxy/port.hpp"

namespace zorl_cli::connection {

namespace log = zorl::base::log;

namespace {

// Adds one to the count of running connects for as long as it lives.
class RunningConnect {
  public:
    explicit RunningConnect(std::atomic<std::uint64_t>& count) : count_(count) { ++count_; }
    ~RunningConnect() { --count_; }
    RunningConnect(const RunningConnect&) = delete;
    RunningConnect& operator=(const RunningConnect&) = delete;

  private:
    std::atomic<std::uint64_t>& count_;
};

// Checks the form only: exactly 64 hexadecimal digits in either case, so an empty or shortened
// text fails. Whether it matches a file is not tested here.
bool is_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

AppError runtime_missing() {
    return AppError::make("RUNTIME_MISSING", "这次构建没有随包内核")
        .with_reason("安装包里缺少 sing-box 运行时")
        .with_hint("重新安装完整安装包。");
}

// The `route.rule_set` array of a configuration, when it is one.
const nlohmann::json* rule_sets_of(const nlohmann::json& config) {
    // Each level is checked before the next one is looked up. An absent array and a malformed one
    // both give null, which the two rule-set checks read as no rule sets at all. The pointer
    // refers into `config`.
    if (!config.is_object()) return nullptr;
    const auto route = config.find("route");
    if (route == config.end() || !route->is_object()) return nullptr;
    const auto sets = route->find("rule_set");
    if (sets == route->end() || !sets->is_array()) return nullptr;
    return &*sets;
}

// Takes down whatever an abnormally ended connect may have started: the proxy setting
// first, then the kernel; or the tunnel. Every failure here is logged and passed over.
void settle_abnormal(detail::ConnectFlow& flow) {
    ConnectionManager& m = flow.m;
    // Each step runs in its own guard, so an exception while the proxy is released does not keep
    // the kernel from being stopped. The flow's flags are raised before the step they stand for,
    // which means that a step that threw halfway is taken down here as well.
    const auto attempt = [](std::string_view what, auto&& step) {
        try {
            step();
        } catch (...) {
            log::error(kLogTarget, "{}异常：{}", what, detail::describe(std::current_exception()));
        }
    };
    if (flow.lease_taken && m.lease())
        attempt("还原系统代理", [&] {
            if (auto released = proxy::release(*m.lease()); !released)
                log::error(kLogTarget, "连接异常结束后没能还原系统代理：{}", released.error());
        });
    if (flow.kernel_started && m.runtime())
        attempt("停止代理内核", [&] {
            if (auto stopped = m.runtime()->stop(); !stopped)
                log::error(kLogTarget, "连接异常结束后没能停下代理内核：{}", stopped.error());
        });
    if (flow.tunnel_started && m.tun())
        attempt("停止隧道", [&] {
            (void)m.tun()->stop(m.options().shutdown_stop_limit);
            (void)m.tun()->post_stop_hook();
        });
}

}  // namespace

namespace detail {

std::string describe(std::exception_ptr error) {
    try {
        // Rethrowing is the way to get at the exception behind the pointer. A null pointer, or an
        // exception not derived from std::exception, falls through to the fixed text at the end.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return exception_text(e);
    } catch (...) {
    }
    return "未知异常";
}

AppError canceled() {
    return AppError::make("CANCELED", "连接已取消").with_hint("再点一次「连接」即可重连。");
}

bool is_canceled(ConnectionManager& m) {
    // The two flags differ in life: `connect` clears the cancel flag for each attempt but only
    // reads the quitting flag, so a new attempt cannot undo a quit.
    return m.cancel_flag().load() || m.quitting_flag().load();
}

AppError fail_with(ConnectionManager& m, const AppError& error) {
    return m.fail("连接", error.code(), error.message(), error.reason(), error.hint());
}

std::expected<void, AppError> ready_wait(ConnectionManager& m, const zorl_tun::ClashApi& api,
                                         const std::function<bool()>& alive,
                                         std::string_view exited, std::string_view timeout_text) {
    const auto& o = m.options();
    // The deadline is tested after the ping, so a kernel that is alive gets at least one ping even
    // with a zero timeout. With a timeout of 10 s and a poll of 200 ms, a ping that fails at 9.9 s
    // is followed by a sleep and a last ping at about 10.1 s. The wait can therefore run past the
    // timeout by one poll and one ping.
    const auto deadline = o.clock() + o.ready_timeout;
    for (;;) {
        if (is_canceled(m)) return std::unexpected(canceled());
        if (!alive())
            return std::unexpected(AppError::make("TUN_EXITED", std::string(exited))
                                       .with_hint("重试连接；反复出现就换个节点再试。"));
        if (controller::ping(m.http(), api.addr, api.secret)) return {};
        if (o.clock() >= deadline) {
            // The cast drops fractions: a timeout of 2500 ms is reported as 2 seconds.
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(o.ready_timeout).count();
            return std::unexpected(
                AppError::make("READY_TIMEOUT", fmt::format(fmt::runtime(timeout_text), seconds))
                    .with_hint("重试一次；仍然不行就换一个节点再试。"));
        }
        (void)o.sleep(o.ready_poll, {});
    }
}

std::expected<ConnectionSnapshot, AppError> after_ready_failure(ConnectionManager& m,
                                                                const AppError& error) {
    // A cancel comes back as a value and not as an error, so a caller has to look at the
    // snapshot's state to learn that no connection was made.
    if (error.code() == "CANCELED") {
        m.reset_to_idle();
        return m.snapshot();
    }
    return std::unexpected(fail_with(m, error));
}

std::expected<ConnectionSnapshot, AppError> connected_tail(
    ConnectFlow& flow, const zorl_tun::ClashApi& api, std::uint32_t pid, ConnectMode mode,
    const std::function<std::expected<void, AppError>()>& rollback) {
    ConnectionManager& m = flow.m;
    const auto remembered = m.selected_node();
    // The result is dropped because the read that follows tells which node is really in use. The
    // remembered node is recorded only when that read gives none.
    if (remembered) (void)select_node(m, api.addr, api.secret, *remembered);
    auto node = read_current_node(m, api.addr, api.secret);
    if (!node) node = remembered;

    // The tunnel's start time is asked before the record lock is taken: the session may
    // make a pipe exchange, and readers of the state must not wait behind it.
    std::string since;
    if (mode == ConnectMode::tun && m.tun()) since = m.tun()->since().value_or("");
    const auto now = m.options().clock();
    m.with_record([&](ConnectionRecord& r) {
        r.selected_node = node;
        // Only system-proxy mode takes the start time from the client's own clock; a TUN
        // connection carries the `since` text in its state instead.
        if (mode == ConnectMode::system_proxy) r.connected_at = now;
        r.state = ConnectionState::connected(flow.profile.id, pid, since, node);
    });

    // The record already says connected while this check runs, but `mark_connected` and the
    // publish wait until it has passed. On failure the roll-back goes first, and the check's error
    // is recorded only if that succeeds; otherwise the roll-back's own error is returned.
    const auto checked = probe_and_pick(m, api.addr, api.secret, node_tags(flow.config_text));
    if (!checked) {
        if (auto stopped = rollback(); !stopped) return std::unexpected(std::move(stopped.error()));
        return std::unexpected(fail_with(m, checked.error()));
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(m.options().clock() - flow.started_at)
            .count();
    log::info(kLogTarget, "已连接 profile={} mode={} pid={} 耗时={}ms", flow.profile.id,
              mode == ConnectMode::tun ? "tun" : "system_proxy", pid, elapsed);
    m.mark_connected(api.addr, api.secret);
    m.publish();
    return m.snapshot();
}

std::expected<ConnectionSnapshot, AppError> connect_system_proxy(ConnectFlow& flow) {
    ConnectionManager& m = flow.m;
    const Profile& profile = flow.profile;
    if (!m.runtime() || !m.lease())
        return std::unexpected(m.fail_abnormal("连接", "系统代理组件没有装配"));

    auto parsed = assemble::parse_config(flow.config_text);
    if (!parsed) return std::unexpected(fail_with(m, parsed.error()));

    // Cleaned up before the conflict search, so that the search judges the proxy settings as the
    // clean-up leaves them.
    proxy::cleanup_previous(*m.lease());
    if (const auto conflict = proxy::find_conflict(*m.lease()))
        return std::unexpected(
            m.fail("连接", "PROXY_CONFLICT",
                   fmt::format("系统代理已被本机另一个代理占用（{}）", *conflict), "",
                   "先关掉那个代理，或改用 Tun 模式。"));
    const auto mixed = port::pick_mixed(m.options().mixed_first, m.options().mixed_last);
    if (!mixed) return std::unexpected(fail_with(m, port::mixed_unavailable()));
    const auto control = port::pick_control();
    if (!control) return std::unexpected(fail_with(m, port::control_unavailable()));
    const std::string secret = controller_secret();

    AssembleParams params;
    // The secret and both ports go into the assembled configuration here and into the kernel start
    // further down. The two places must be given the same values, or the kernel would serve other
    // ports than the runtime was told.
    params.secret = secret;
    params.mixed_port = *mixed;
    params.control_port = *control;
    params.mode = ConnectMode::system_proxy;
    params.scope = profile.traffic_scope;
    auto assembled = assemble::build_config(*parsed, params);
    if (!assembled) return std::unexpected(fail_with(m, assembled.error()));
    if (auto checked = check_rule_sets_system_proxy(m, assembled->config); !checked)
        return std::unexpected(fail_with(m, checked.error()));
    // Taken from the profile's own configuration, not the assembled one; the switch that the
    // assembly reports is recorded separately as `scope_switch`.
    const auto selector = selector_tag(*parsed);

    // Reached only after the configuration, port and rule-set checks have passed, so a connect
    // refused by one of them never shows as connecting.
    m.with_record([&](ConnectionRecord& r) {
        r.mode = ConnectMode::system_proxy;
        r.selector_tag = selector;
        r.scope_switch = assembled->route_selector;
        r.proxy_port = *mixed;
        r.state = ConnectionState::connecting(profile.id);
    });
    m.publish();

    flow.stage = "启动线程异常：{}";
    // Raised before the call, so that a start that throws partway still has its kernel stopped by
    // `settle_abnormal`. `stage` likewise names the step for the message that the handler in
    // `connect` builds, and is set back once the call has returned.
    flow.kernel_started = true;
    auto started = m.runtime()->start(profile.id, assembled->config, *control, secret, *mixed);
    flow.stage = "连接线程异常：{}";
    if (!started)
        return std::unexpected(m.fail("连接", "PROXY_START_FAILED",
                                      fmt::format("代理内核启动失败：{}", started.error()), "",
                                      "重试一次；反复出现就改用 Tun 模式。"));

    const auto ready = ready_wait(
        m, started->clash_api, [&] { return m.runtime()->try_wait(); }, "内核进程启动后又退出了",
        "内核起来了，但控制口 {} 秒内没有响应");
    if (!ready) {
        std::expected<void, std::string> stopped;
        std::optional<std::string> broken;
        try {
            // Caught here because the handler in `connect` would otherwise report an abnormal end
            // in place of the ready error. A thrown stop and a refused stop are kept apart, since
            // a cancel records them differently.
            stopped = m.runtime()->stop();
        } catch (...) {
            broken = describe(std::current_exception());
        }
        // A failed ready wait is recorded as such whatever the roll-back gave. A cancel
        // would end idle, but a kernel that did not stop still runs.
        if (ready.error().code() == "CANCELED") {
            if (broken)
                return std::unexpected(fail_stop_abnormal(m, "停止代理内核线程异常：{}", *broken));
            if (!stopped) return std::unexpected(fail_kernel_stop(m, stopped.error()));
        }
        return after_ready_failure(m, ready.error());
    }

    flow.stage = "设置系统代理线程异常：{}";
    flow.lease_taken = true;
    // The system proxy is set only now that the controller has answered. Set earlier, it would
    // send programs to a port with nothing behind it whenever the start or the ready wait failed.
    auto leased = proxy::take_lease(*m.lease(), started->mixed_port);
    flow.stage = "连接线程异常：{}";
    if (!leased) {
        // The outcome of this stop is passed over, so that the error recorded is the one that
        // ended the connect: the proxy that could not be set.
        try {
            (void)m.runtime()->stop();
        } catch (...) {
        }
        return std::unexpected(m.fail("连接", "PROXY_SET_FAILED",
                                      fmt::format("没能设置系统代理：{}", leased.error()), "",
                                      "确认系统设置允许修改网络代理后重试。"));
    }

    return connected_tail(flow, started->clash_api, started->pid, ConnectMode::system_proxy,
                          [&] { return stop_system_proxy_mode(m); });
}

}  // namespace detail

std::expected<void, AppError> check_rule_sets_system_proxy(const ConnectionManager& m,
                                                           const nlohmann::json& config) {
    if (!is_digest(m.expected_kernel_digest())) return std::unexpected(runtime_missing());
    if (const nlohmann::json* sets = rule_sets_of(config)) {
        for (const auto& set : *sets) {
            // An entry that is not an object, or whose `type` is missing or not a string, counts
            // as not remote. A single such entry refuses the whole configuration, while an empty
            // array passes.
            const bool remote = set.is_object() && set.contains("type") &&
                                set["type"].is_string() && set["type"] == "remote";
            if (!remote)
                return std::unexpected(
                    AppError::make("RULE_SET_UNSUPPORTED",
                                   "这份配置的分流规则不是远程 URL，系统代理模式用不了")
                        .with_hint("改用 Tun 模式。"));
        }
    }
    return {};
}

std::expected<void, AppError> check_rule_sets_tun(const ConnectionManager& m,
                                                  const nlohmann::json& config) {
    if (!is_digest(m.expected_kernel_digest())) return std::unexpected(runtime_missing());
    const nlohmann::json* sets = rule_sets_of(config);
    // An empty array asks for no rules digest; one entry of whatever type is enough to require it.
    if (sets && !sets->empty() && !is_digest(m.expected_rules_digest()))
        return std::unexpected(AppError::make("RULE_SET_MISSING", "这次构建没有随包规则数据")
                                   .with_reason("订阅里的分流规则需要本地规则归档")
                                   .with_hint("重新安装完整安装包。"));
    return {};
}

std::expected<ConnectionSnapshot, AppError> connect(ConnectionManager& m, const Profile& profile,
                                                    std::string_view config_text) {
    // Declared before the permit, so a connect that still waits for the lock is already counted.
    // Locals are destroyed in reverse order, so the count drops only after the permit has gone.
    RunningConnect running(m.running_ops());
    auto permit = m.op_lock().acquire();
    // Tested once the lock is held, because the quit may have begun during the wait for it.
    if (m.quitting_flag().load())
        return std::unexpected(AppError::make("SHUTTING_DOWN", "应用正在退出，不能再发起连接")
                                   .with_hint("重新打开应用即可。"));
    // Cleared only under the lock: any earlier, it could wipe the cancel meant for a connect that
    // is still in its ready wait.
    m.cancel_flag().exchange(false);
    // Lives outside the `try`, so the handler can read the stage and the flags. It refers to
    // `profile` and `config_text` without copying them, and its start time leaves the wait for the
    // lock out of the logged duration.
    detail::ConnectFlow flow{m, profile, config_text, m.options().clock()};
    log::info(kLogTarget, "开始连接 profile={}", profile.id);

    try {
        const ConnectionState current = m.state();
        if (current.is(ConnectionState::Kind::connecting) ||
            current.is(ConnectionState::Kind::disconnecting))
            return std::unexpected(
                AppError::make("BUSY", "上一次连接还没结束").with_hint("等它完成，或者先断开。"));
        if (current.is(ConnectionState::Kind::connected)) {
            // The same profile is left running as it is: `config_text` is not looked at, so a
            // changed configuration takes effect only after a disconnect.
            if (current.config_id == profile.id) return m.snapshot();
            if (auto stopped = stop(m); !stopped)
                return std::unexpected(std::move(stopped.error()));
        } else if (auto stopped = detail::stop_leftovers(m); !stopped) {
            // A kernel, lease or tunnel that an earlier failed disconnect left behind must
            // not outlive the new connection; when it cannot be stopped nothing new starts.
            return std::unexpected(std::move(stopped.error()));
        }
        // The stop may have taken long (a tunnel stop, a kernel that is slow to end): a
        // disconnect or the quit that came meanwhile ends this connect before anything new
        // starts, as it would in the ready wait. A tunnel started now could outlive the
        // quit's last shut-down.
        if (detail::is_canceled(m)) return detail::after_ready_failure(m, detail::canceled());
        return profile.connect_mode == ConnectMode::tun ? detail::connect_tun(flow)
                                                        : detail::connect_system_proxy(flow);
    } catch (...) {
        // A step ended abnormally. Whatever it may have started is stopped, and the state
        // ends in `failed` (never `connecting`, where every later connect would be BUSY).
        const std::string message =
            fmt::format(fmt::runtime(flow.stage), detail::describe(std::current_exception()));
        log::error(kLogTarget, "连接异常结束：{}", message);
        // Taken down before the failure is recorded, so `failed` appears only after each needed
        // stop has been tried.
        settle_abnormal(flow);
        return std::unexpected(m.fail_abnormal("连接", message));
    }
}

}  // namespace zorl_cli::connection
