/*
 * Implements the tunnel backend on Windows by handing the privileged work to a service. Start,
 * stop and status each make one pipe exchange through a shared helper, which folds transport
 * failures and refusals into one error type; start and status then decode the returned JSON.
 * Whether the service is usable is judged from the service manager and the file system, without
 * touching the pipe. Flushing the DNS cache runs a system command in this process's own name, not
 * through the service.
 */
#include "zorl-tun/windows/pipe_backend.hpp"

#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "base/file.hpp"
#include "base/scm.hpp"
#include "zorl-tun/identity.hpp"
#include "zorl-tun/windows/command.hpp"

namespace zorl_tun {

namespace {

// One exchange; a failed exchange or a refusing reply becomes the TunClientError.
TunResult<nlohmann::json> exchange(const Request& request, const pipe_client::Limits& limits) {
    // Each call opens and verifies a new connection, so no pipe is kept between requests.
    const auto response = pipe_client::transact(request, pipe_client::connect_limit, limits);
    if (!response) return std::unexpected(pipe_client::to_client_error(response.error()));
    return response->into_result();
}

// For a reply that arrived whole but whose result has the wrong shape: it counts as a transport
// error, with the decoder's text as detail.
std::unexpected<TunClientError> unrecognised(const char* message,
                                             const zorl::base::json::Error& error) {
    return std::unexpected(
        TunClientError::local(TunErrorCode::transport_error, message, error.text()));
}

}  // namespace

// Never returns an error: a status that cannot be read counts as not registered, just like a
// service that is not running. The program file is looked at only once the service is known to
// run.
TunResult<HelperStatus> WindowsPipeBackend::helper_status() {
    const std::string service(identity::service_name());
    const auto status = zorl::base::scm::service_status(service);
    if (!status || status->current_state != SERVICE_RUNNING) return HelperStatus::not_registered;
    const auto program = zorl::base::scm::service_config(service);
    // The service is running, so an unreadable configuration does not count against it.
    if (!program) return HelperStatus::enabled;
    // A service whose command names no program has no program file.
    if (program->empty()) return HelperStatus::not_found;
    // With an error code the check does not throw; a path that cannot be examined counts as
    // missing.
    std::error_code ec;
    const bool exists = std::filesystem::is_regular_file(zorl::base::path_from_utf8(*program), ec);
    return exists ? HelperStatus::enabled : HelperStatus::not_found;
}

// Only checks; it neither installs nor starts the service. A running service whose program file is
// missing is refused too.
TunResult<void> WindowsPipeBackend::ensure_helper() {
    const auto status = helper_status();
    if (status && *status == HelperStatus::enabled) return {};
    return std::unexpected(TunClientError(
        TunErrorCode::helper_missing,
        "Zorl "
        "特权服务没有运行。接管全部流量要用到它；如果还没有安装，应用会在需要时请求管理员权限"));
}

TunResult<StartReply> WindowsPipeBackend::start(const std::string& config) {
    const auto result = exchange(Request::start(config), limits_);
    if (!result) return std::unexpected(result.error());
    auto reply = protocol::read_start_result(*result);
    if (!reply) return unrecognised("特权服务返回了无法识别的启动结果", reply.error());
    return std::move(*reply);
}

// The content of a successful reply is ignored.
TunResult<void> WindowsPipeBackend::stop() {
    const auto result = exchange(Request::stop(), limits_);
    if (!result) return std::unexpected(result.error());
    return {};
}

TunResult<void> WindowsPipeBackend::stop_session(std::chrono::milliseconds) {
    // The exchange keeps its own deadlines.
    return stop();
}

// Any failure to start, a non-zero exit code or running past 2 seconds becomes an internal error
// carrying the command's own error text.
TunResult<void> WindowsPipeBackend::flush_dns() {
    const std::string args[] = {"/flushdns"};
    const auto out = run_with_timeout("ipconfig", args, std::chrono::seconds(2));
    if (!out)
        return std::unexpected(
            TunClientError(TunErrorCode::internal, "刷新 DNS 缓存失败：" + out.error()));
    return {};
}

TunResult<TunSnapshot> WindowsPipeBackend::status() {
    const auto result = exchange(Request::status(), limits_);
    if (!result) return std::unexpected(result.error());
    auto snapshot = protocol::read_status_result(*result);
    if (!snapshot) return unrecognised("特权服务返回了无法识别的状态", snapshot.error());
    return std::move(*snapshot);
}

// Attempts nothing and always fails, so callers must be ready for unsupported_platform.
TunResult<void> WindowsPipeBackend::install_helper() {
    return std::unexpected(TunClientError(TunErrorCode::unsupported_platform,
                                          "这个平台还不支持接管全部流量，请改用代理模式"));
}

TunResult<PresenceOutcome> WindowsPipeBackend::presence() {
    return PresenceOutcome::not_applicable;
}

std::shared_ptr<TunBackend> new_windows_pipe() { return std::make_shared<WindowsPipeBackend>(); }

}  // namespace zorl_tun
