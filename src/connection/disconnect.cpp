// Disconnect and stop: connect run backwards. In system-proxy mode the Windows proxy
// settings are given back before the kernel they point at is stopped; in TUN mode the
// service is asked to stop the tunnel and the DNS cache is flushed.
#include <fmt/format.h>

#include "base/log.hpp"
#include "src/connection/connect.hpp"
#include "src/connection/connect_flow.hpp"
#include "src/proxy/lease.hpp"

namespace zorl_cli::connection {

namespace log = zorl::base::log;

namespace {

constexpr std::string_view kTunStopHint = "先重试断开；仍然失败就用「重置网络」清掉残留。";

// A step of the stop that ended abnormally. The state becomes `failed` with INTERNAL and
// keeps the record's mode, so that the next disconnect takes the same branch again (left in
// `disconnecting`, every connect would be refused as busy).
AppError abnormal(ConnectionManager& m, std::string_view text) {
    const std::string message =
        fmt::format(fmt::runtime(text), detail::describe(std::current_exception()));
    log::error(kLogTarget, "断开异常结束：{}", message);
    return m.fail_abnormal("断开", message);
}

}  // namespace

std::expected<ConnectionSnapshot, AppError> disconnect(ConnectionManager& m) {
    m.cancel_flag().exchange(true);
    auto permit = m.op_lock().acquire();
    auto stopped = stop(m);
    permit.release();
    if (!stopped) return std::unexpected(std::move(stopped.error()));
    return m.snapshot();
}

std::expected<void, AppError> stop(ConnectionManager& m) {
    const bool was_idle = m.with_record([](ConnectionRecord& r) {
        if (r.state.is(ConnectionState::Kind::idle)) return true;
        r.state = ConnectionState::disconnecting();
        return false;
    });
    if (!was_idle) m.publish();

    const auto mode = m.with_record([](ConnectionRecord& r) { return r.mode; });
    bool own_kernel = false;
    if (mode != ConnectMode::system_proxy && m.runtime()) {
        try {
            own_kernel = m.runtime()->try_wait();
        } catch (...) {
            own_kernel = false;
        }
    }
    if (mode == ConnectMode::system_proxy || own_kernel) return stop_system_proxy_mode(m);

    zorl_tun::TunSession* session = m.tun().get();
    bool tunnel = false;
    try {
        tunnel = session && session->reconcile().connected;
    } catch (...) {
        tunnel = false;  // counts as no tunnel
    }
    if (!tunnel && was_idle) {
        m.reset_to_idle();
        return {};
    }
    if (was_idle) m.set_state(ConnectionState::disconnecting());

    if (session) {
        std::expected<void, zorl_tun::TunClientError> stopped;
        try {
            stopped = session->stop(m.options().shutdown_stop_limit);
        } catch (...) {
            return std::unexpected(abnormal(m, "停止线程异常：{}"));
        }
        if (!stopped)
            return std::unexpected(m.fail("断开", tun_code(stopped.error().code()),
                                          stopped.error().message(), "",
                                          std::string(kTunStopHint)));
        try {
            (void)session->post_stop_hook();
            (void)session->flush_dns();
        } catch (...) {
            // Their outcomes do not matter, and neither does an abnormal end.
        }
    }
    m.reset_to_idle();
    log::info(kLogTarget, "已断开");
    return {};
}

std::expected<void, AppError> stop_system_proxy_mode(ConnectionManager& m) {
    if (m.lease()) {
        std::expected<void, std::string> released;
        try {
            released = proxy::release(*m.lease());
        } catch (...) {
            return std::unexpected(abnormal(m, "还原系统代理线程异常：{}"));
        }
        if (!released)
            return std::unexpected(m.fail("断开", "PROXY_RESTORE_FAILED",
                                          fmt::format("没能还原系统代理：{}", released.error()), "",
                                          "重试断开；代理仍指向本机端口，流量还能走。"));
    }
    if (m.runtime()) {
        bool still_running = false;
        try {
            m.runtime()->stop();
            still_running = m.runtime()->try_wait();
        } catch (...) {
            return std::unexpected(abnormal(m, "停止代理内核线程异常：{}"));
        }
        if (still_running)
            return std::unexpected(m.fail("断开", "PROXY_STOP_FAILED",
                                          "代理内核没能停下：进程仍在运行", "", "重试断开。"));
    }
    m.reset_to_idle();
    log::info(kLogTarget, "已断开（system proxy）");
    return {};
}

}  // namespace zorl_cli::connection
