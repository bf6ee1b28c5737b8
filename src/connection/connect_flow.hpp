// Pieces shared by the two branches of connect: the failure routine, the ready wait, the
// connected tail, and the record of what a connect has started so far, so that an abnormal
// end can take it down again.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "src/connection/connect.hpp"
#include "zorl-tun/error.hpp"
#include "zorl-tun/protocol.hpp"

namespace zorl_cli::connection::detail {

// One connect in progress.
struct ConnectFlow {
    ConnectionManager& m;
    const Profile& profile;
    std::string_view config_text;
    std::chrono::steady_clock::time_point started_at;

    // The message of an abnormal end at the step running now; "{}" takes the description.
    std::string_view stage = "连接线程异常：{}";
    // What may be running and must be stopped after an abnormal end.
    bool kernel_started = false;
    bool lease_taken = false;
    bool tunnel_started = false;
};

// The end of a connect that a disconnect or the quit cancelled: CANCELED "连接已取消".
AppError canceled();
// Whether a disconnect or the quit has cancelled the connect under way.
bool is_canceled(ConnectionManager& m);

// The description of an exception that ended a step abnormally.
std::string describe(std::exception_ptr error);

// The failure routine: records `failed` with the error's four texts (step "连接").
AppError fail_with(ConnectionManager& m, const AppError& error);

// Waits until the kernel's controller answers, polling every ready-poll interval up to the
// ready timeout. `alive` tells whether the kernel still runs; `exited` and `timeout_text`
// ("{}" takes the whole seconds of the timeout) are the texts of the mode.
std::expected<void, AppError> ready_wait(ConnectionManager& m, const zorl_tun::ClashApi& api,
                                         const std::function<bool()>& alive,
                                         std::string_view exited, std::string_view timeout_text);

// After a failed ready wait: the idle snapshot for a cancel, the recorded failure otherwise.
// The kernel has been rolled back by the caller; a cancel whose roll-back failed is recorded
// by the caller with the stop's error instead, since the kernel or tunnel still runs.
std::expected<ConnectionSnapshot, AppError> after_ready_failure(ConnectionManager& m,
                                                                const AppError& error);

// The connected tail: selects the remembered node, records `connected`, checks the node
// and publishes. `rollback` stops the connection when the node check fails.
std::expected<ConnectionSnapshot, AppError> connected_tail(
    ConnectFlow& flow, const zorl_tun::ClashApi& api, std::uint32_t pid, ConnectMode mode,
    const std::function<std::expected<void, AppError>()>& rollback);

// The recorded failures of a stop (step "断开"), which keep the record's mode so that the
// next disconnect takes the same way down: a step that ended abnormally (INTERNAL, `text`
// with "{}" for the description), a tunnel stop refused or failed (the helper's code and
// message), a kernel that did not stop (PROXY_STOP_FAILED).
AppError fail_stop_abnormal(ConnectionManager& m, std::string_view text,
                            const std::string& description);
AppError fail_tunnel_stop(ConnectionManager& m, const zorl_tun::TunClientError& error);
AppError fail_kernel_stop(ConnectionManager& m, std::string_view error);

// Before a connect from idle or failed: stops what an earlier connection left running (its
// kernel, its lease on the Windows proxy, a tunnel) through connection::stop; nothing when
// nothing runs. A record left in TUN mode always has the tunnel stop sent while the service
// runs, since the session may hold no process for a tunnel that the service still runs.
std::expected<void, AppError> stop_leftovers(ConnectionManager& m);

// Whether a failed connection may have left something running: the client's own kernel or
// its lease on the Windows proxy, a tunnel that the session holds, or, while the record is in
// TUN mode, one that the service reports (a failed answer counts as one). Blocking: at most
// two exchanges with the service.
bool anything_left(ConnectionManager& m);

// The two branches.
std::expected<ConnectionSnapshot, AppError> connect_system_proxy(ConnectFlow& flow);
std::expected<ConnectionSnapshot, AppError> connect_tun(ConnectFlow& flow);

}  // namespace zorl_cli::connection::detail
