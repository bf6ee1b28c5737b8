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

// A step of the stop that ended abnormally; called while its exception is handled.
AppError abnormal(ConnectionManager& m, std::string_view text) {
    return detail::fail_stop_abnormal(m, text, detail::describe(std::current_exception()));
}

// The pieces of the system-proxy connection that may still be there: the recorded mode,
// the client's own kernel, or the lease (the Windows proxy pointed at the kernel).
bool proxy_left(ConnectionManager& m, std::optional<ConnectMode> mode) {
    if (mode == ConnectMode::system_proxy) return true;
    if (m.lease() && m.lease()->holds_lock()) return true;
    if (!m.runtime()) return false;
    try {
        return m.runtime()->try_wait();
    } catch (...) {
        return false;
    }
}

// Whether the service runs a tunnel of this client; a failed check counts as none.
bool tunnel_runs(ConnectionManager& m) {
    if (!m.tun()) return false;
    try {
        return m.tun()->reconcile().connected;
    } catch (...) {
        return false;
    }
}

bool tun_record(ConnectionManager& m) {
    return m.with_record([](ConnectionRecord& r) { return r.mode == ConnectMode::tun; });
}

// Whether the helper service runs at all: only then can it run or stop a tunnel of this
// client. A service that starts again ends what an earlier run of it left behind.
bool service_runs(ConnectionManager& m) {
    if (!m.tun()) return false;
    try {
        return m.tun()->helper_status() == zorl_tun::HelperStatus::enabled;
    } catch (...) {
        return true;
    }
}

// The service's own answer whether it runs a tunnel for this client, whether or not the
// session holds one; a failed answer counts as one (it may).
bool service_reports_tunnel(ConnectionManager& m) {
    try {
        const auto status = m.tun()->backend()->status();
        return !status || status->running || status->pid.has_value();
    } catch (...) {
        return true;
    }
}

// Gives the Windows proxy back from the lease, then stops the kernel. The state changes
// only on failure (recorded, or INTERNAL for a step that ended abnormally).
std::expected<void, AppError> take_down_proxy(ConnectionManager& m) {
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
        std::expected<void, std::string> stopped;
        try {
            stopped = m.runtime()->stop();
        } catch (...) {
            return std::unexpected(abnormal(m, "停止代理内核线程异常：{}"));
        }
        if (!stopped) return std::unexpected(detail::fail_kernel_stop(m, stopped.error()));
    }
    return {};
}

// Asks the service to stop the tunnel, then cleans up after it.
std::expected<void, AppError> take_down_tunnel(ConnectionManager& m) {
    zorl_tun::TunSession* session = m.tun().get();
    if (!session) return {};
    std::expected<void, zorl_tun::TunClientError> stopped;
    try {
        stopped = session->stop(m.options().shutdown_stop_limit);
    } catch (...) {
        return std::unexpected(abnormal(m, "停止线程异常：{}"));
    }
    if (!stopped) return std::unexpected(detail::fail_tunnel_stop(m, stopped.error()));
    try {
        (void)session->post_stop_hook();
        (void)session->flush_dns();
    } catch (...) {
        // Their outcomes do not matter, and neither does an abnormal end.
    }
    return {};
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

// Ends everything that runs, whichever mode the record names: an earlier connection whose
// disconnect failed may have left the other mode's kernel behind.
std::expected<void, AppError> stop(ConnectionManager& m) {
    const bool was_idle = m.with_record([](ConnectionRecord& r) {
        if (r.state.is(ConnectionState::Kind::idle)) return true;
        r.state = ConnectionState::disconnecting();
        return false;
    });
    if (!was_idle) m.publish();

    const auto mode = m.with_record([](ConnectionRecord& r) { return r.mode; });
    const bool proxy = proxy_left(m, mode);
    const bool tunnel = tunnel_runs(m);
    if (was_idle && !proxy && !tunnel) {
        m.reset_to_idle();
        return {};
    }
    if (was_idle) m.set_state(ConnectionState::disconnecting());

    // The proxy settings go back before the kernel they point at stops.
    if (proxy)
        if (auto down = take_down_proxy(m); !down) return down;
    // A recorded tunnel is stopped even when the service no longer shows it: a start may
    // still be under way.
    const bool tun = tunnel || mode == ConnectMode::tun || !proxy;
    if (tun)
        if (auto down = take_down_tunnel(m); !down) return down;

    m.reset_to_idle();
    if (proxy) log::info(kLogTarget, "已断开（system proxy）");
    if (tun) log::info(kLogTarget, "已断开");
    return {};
}

std::expected<void, AppError> stop_system_proxy_mode(ConnectionManager& m) {
    if (auto down = take_down_proxy(m); !down) return down;
    m.reset_to_idle();
    log::info(kLogTarget, "已断开（system proxy）");
    return {};
}

AppError detail::fail_stop_abnormal(ConnectionManager& m, std::string_view text,
                                    const std::string& description) {
    const std::string message = fmt::format(fmt::runtime(text), description);
    log::error(kLogTarget, "断开异常结束：{}", message);
    return m.fail_abnormal("断开", message);
}

AppError detail::fail_tunnel_stop(ConnectionManager& m, const zorl_tun::TunClientError& error) {
    return m.fail("断开", tun_code(error.code()), error.message(), "",
                  "先重试断开；仍然失败就用「重置网络」清掉残留。");
}

AppError detail::fail_kernel_stop(ConnectionManager& m, std::string_view error) {
    return m.fail("断开", "PROXY_STOP_FAILED", fmt::format("代理内核没能停下：{}", error), "",
                  "重试断开。");
}

std::expected<void, AppError> detail::stop_leftovers(ConnectionManager& m) {
    // A record still in TUN mode is a TUN connect or disconnect that failed: the service may
    // run a tunnel that the session holds no process for (a start whose reply never came),
    // which neither the session nor its take-over knows of. The service is asked to stop
    // whatever it runs for this client, or answers that nothing runs. A service that does not
    // run cannot be asked, and a stop would only fail: then the record alone stops nothing.
    const bool ask_service = tun_record(m) && service_runs(m);
    if (!ask_service && !proxy_left(m, std::nullopt) && !tunnel_runs(m)) return {};
    return stop(m);
}

bool detail::anything_left(ConnectionManager& m) {
    if (proxy_left(m, std::nullopt) || tunnel_runs(m)) return true;
    if (!tun_record(m) || !service_runs(m)) return false;
    return service_reports_tunnel(m);
}

}  // namespace zorl_cli::connection
