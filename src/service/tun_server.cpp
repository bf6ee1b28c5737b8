/*
 * Controls the one kernel process behind the tunnel: it answers requests, ends the kernel, and
 * cleans up after a kernel, a client or an earlier service run that went away. A session counts as
 * running while state.controller has a value. It ends through stop_kernel, or through status when
 * the kernel has exited by itself, and the session files are deleted after either. The shared
 * state is guarded by state_mutex: stop_kernel expects its caller to hold it, while stop_tun,
 * status, record_error and client_watchdog take it themselves and must be called without it.
 */
#include <winsock2.h>

#include "src/service/tun_server.hpp"

#include <thread>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/socket.hpp"
#include "base/time.hpp"
#include "src/service/paths.hpp"
#include "src/service/proc.hpp"
#include "src/service/request.hpp"

namespace zorl_service {

using namespace std::chrono_literals;
using zorl::base::path_to_utf8;
using zorl::base::process::ChildProcess;
using zorl_tun::TunErrorCode;

namespace server {

// Binds to port 0, which makes the system choose a free port, and reads the choice back with
// getsockname. There is no upper check, since 65535 is the largest value the type can hold. A port
// of 49151 would be refused, 49152 accepted.
std::expected<std::uint16_t, TunServerError> loopback_port() {
    const auto refuse = [](std::string message) {
        return std::unexpected(TunServerError{TunErrorCode::internal, std::move(message)});
    };
    zorl::base::socket::TcpSocket s;
    if (!s.valid())
        return refuse(
            fmt::format("分配回环端口失败：{}", zorl::base::system_message(::WSAGetLastError())));
    const sockaddr_in address = zorl::base::socket::loopback(0);
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return refuse(
            fmt::format("分配回环端口失败：{}", zorl::base::system_message(::WSAGetLastError())));
    sockaddr_in bound{};
    int length = sizeof bound;
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return refuse(
            fmt::format("读取回环端口失败：{}", zorl::base::system_message(::WSAGetLastError())));
    const std::uint16_t port = ntohs(bound.sin_port);
    if (port < first_contract_port)
        return refuse(fmt::format("系统分配的端口 {} 不在契约范围 49152–65535", port));
    return port;
}

// The bind itself is the test, so the answer holds only for the moment of the call. Failing to get
// a socket at all also counts as not free.
bool port_free(std::uint16_t port) {
    zorl::base::socket::TcpSocket s;
    if (!s.valid()) return false;
    const sockaddr_in address = zorl::base::socket::loopback(port);
    return ::bind(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace server

// Fills in whatever the options leave empty, so a caller can replace single parts, such as the
// port source or the device view, and keep the system's own for the rest.
TunServer::TunServer(std::shared_ptr<svclog::ServiceLog> log, TunServerOptions options)
    : log_(std::move(log)), options_(std::move(options)) {
    if (options_.data_dir.empty()) options_.data_dir = paths::data_dir();
    if (options_.install_dir.empty()) options_.install_dir = paths::install_dir();
    if (!options_.allocate_port) options_.allocate_port = server::loopback_port;
    // The system's views live as long as the process: held here without being owned.
    if (!options_.devices)
        options_.devices = std::shared_ptr<wintun::DeviceSetup>(&wintun::system_devices(),
                                                                [](wintun::DeviceSetup*) {});
    if (!options_.adapters)
        options_.adapters = std::shared_ptr<wintun::AdapterView>(&wintun::system_adapters(),
                                                                 [](wintun::AdapterView*) {});
    if (!options_.creation_time)
        options_.creation_time = [](std::uint32_t pid) { return zorl::base::process::open(pid); };
    // Comes last because it needs the data folder settled above. It has to use the member log_, as
    // the parameter log was moved from.
    kernel_log_ = std::make_shared<server::KernelLog>(options_.data_dir / L"logs", log_);
}

namespace server {

namespace {

// by_itself means gone within the poll limit, whether the first terminate ended it or it had
// exited earlier; forced means that it took the second terminate; not_ended means that even the
// last wait ran out.
enum class Ended { by_itself, forced, not_ended };

// Terminates the kernel, polls every 100 ms up to the poll limit, and when it has not
// ended terminates it again and waits the bounded forced-end wait.
Ended end_kernel(const TunServer& server, const ChildProcess& kernel) {
    ::TerminateProcess(kernel.handle(), 1);
    const auto deadline = std::chrono::steady_clock::now() + server.options().stop_poll_limit;
    // The state is checked before the clock, so a kernel that is already gone is noticed without
    // any sleep. With a limit of 250 ms the checks fall at about 0, 100, 200 and 300 ms, and the
    // last one leaves the loop. A failed wait leaves it at once, since polling on would tell
    // nothing.
    for (;;) {
        const DWORD state = ::WaitForSingleObject(kernel.handle(), 0);
        if (state == WAIT_OBJECT_0) return Ended::by_itself;
        if (state != WAIT_TIMEOUT || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(100ms);
    }
    ::TerminateProcess(kernel.handle(), 1);
    const auto wait = static_cast<DWORD>(server.options().forced_end_wait.count());
    return ::WaitForSingleObject(kernel.handle(), wait) == WAIT_OBJECT_0 ? Ended::forced
                                                                         : Ended::not_ended;
}

void log_forced(TunServer& server, Ended ended, std::uint32_t pid) {
    if (ended == Ended::forced)
        svclog::warn(server.log(), fmt::format("sing-box pid={} 未在期限内退出，已强制结束", pid));
    else if (ended == Ended::not_ended)
        svclog::error(server.log(),
                      fmt::format("sing-box pid={} 强制结束后 {} ms 仍未退出，放弃等待并释放句柄",
                                  pid, server.options().forced_end_wait.count()));
}

// Printed as a signed number, so 0xC0000005 appears as -1073741819. Both callers ask only after a
// wait has shown that the process ended; for a running one the system would give its still-active
// code.
std::string exit_code_text(const ChildProcess& kernel) {
    DWORD code = 0;
    ::GetExitCodeProcess(kernel.handle(), &code);
    return std::to_string(static_cast<std::int32_t>(code));
}

}  // namespace

std::filesystem::path active_config_path(const TunServer& server) {
    return server.data_dir() / L"tun" / L"active.json";
}

std::filesystem::path pid_record_path(const TunServer& server) {
    return server.data_dir() / L"tun" / L"sing-box.pid";
}

// A file that is not there counts as removed, so the cleanup can run repeatedly and without a
// session. Other failures are logged and do not stop the caller.
void remove_file(const TunServer& server, const std::filesystem::path& path) {
    if (::DeleteFileW(path.c_str())) return;
    const auto err = zorl::base::Win32Error::last();
    if (zorl::base::is_not_found(err)) return;
    svclog::warn(server.log(), fmt::format("删除 {} 失败：{}", path_to_utf8(path), err.describe()));
}

void remove_session_files(const TunServer& server) {
    remove_file(server, active_config_path(server));
    remove_file(server, pid_record_path(server));
}

// The caller holds state_mutex, and keeps it through the waits in end_kernel, so a status request
// may have to wait as long. Without a kernel only the fields are cleared. kernel_pid, client_pid
// and last_error stay as they are: the first two are read only while controller is set, and the
// last error is to outlive the session.
void stop_kernel(TunServer& server, TunServerState& state) {
    // Moved out first, so the state no longer holds the process, even if it outlasts both waits
    // and its handle is given up.
    ChildProcess kernel = std::move(state.kernel);
    if (kernel.valid()) {
        const std::uint32_t pid = kernel.pid();
        const Ended ended = end_kernel(server, kernel);
        if (ended == Ended::by_itself)
            svclog::info(server.log(), fmt::format("sing-box pid={} 已停止（退出码 {}）", pid,
                                                   exit_code_text(kernel)));
        else
            log_forced(server, ended, pid);
        kernel.reset();
    }
    state.controller.reset();
    state.secret.clear();
    state.since.clear();
}

// For a kernel the caller holds itself: the shared state is not touched and the handle stays with
// the caller. Unlike stop_kernel it logs nothing when the kernel ends within the poll limit.
void kill_kernel(TunServer& server, const ChildProcess& kernel) {
    if (!kernel.valid()) return;
    const Ended ended = end_kernel(server, kernel);
    if (ended != Ended::by_itself) log_forced(server, ended, kernel.pid());
}

void stop_tun(TunServer& server) {
    // Cancelled before the lock is taken, because the watch's callback, client_watchdog, takes the
    // same mutex; a cancel that waited for that callback under the lock would never finish.
    server.client_watch().cancel();
    {
        const std::scoped_lock lock(server.state_mutex());
        stop_kernel(server, server.state());
    }
    // Deleted only after the kernel has been dealt with, so the pid record is still there for
    // reap_orphan if the service dies while stopping it.
    remove_session_files(server);
}

// Meant for the time before requests are served, as it works without the lock and deletes the
// session files at the end whatever it found, even when the record was missing or unreadable.
void reap_orphan(TunServer& server) {
    const auto text = zorl::base::read_file(pid_record_path(server));
    if (!text) {
        if (!zorl::base::is_not_found(text.error()))
            svclog::warn(server.log(),
                         fmt::format("读取 pid 记录失败：{}", text.error().describe()));
    } else if (const auto record = pid_record::parse(*text); !record) {
        svclog::warn(server.log(), "pid 记录无法解析，跳过孤儿回收");
    } else {
        using Kind = zorl::base::process::KillOutcome::Kind;
        // The pid alone would not do, since the system reuses pids. The creation time and
        // executable go with it, so if the recorded number now belongs to another program, the
        // outcome is not_ours and that program is left running.
        const auto outcome = zorl::base::process::terminate(
            {record->pid, record->creation, record->exe}, std::chrono::milliseconds(5'000));
        switch (outcome.kind) {
            case Kind::gone:
                svclog::info(server.log(),
                             fmt::format("记录里的 sing-box pid={} 已经不在", record->pid));
                break;
            case Kind::not_ours:
                svclog::info(server.log(),
                             fmt::format("记录里的 pid={} 已不是我们起的进程，跳过", record->pid));
                break;
            case Kind::killed:
                svclog::warn(server.log(),
                             fmt::format("收掉上次遗留的 sing-box pid={}", record->pid));
                break;
            case Kind::failed:
                svclog::error(server.log(), fmt::format("收掉遗留 sing-box pid={} 失败（Win32 {}）",
                                                        record->pid, outcome.error));
                break;
        }
    }
    remove_session_files(server);
}

// Takes the lock itself, so it must not be called with state_mutex held. The record is built
// before the lock, which then covers just the move.
void record_error(TunServer& server, TunErrorCode code, std::string message) {
    zorl_tun::TunErrorRecord record{code, std::move(message),
                                    zorl::base::format_rfc3339_utc(zorl::base::system_now())};
    const std::scoped_lock lock(server.state_mutex());
    server.state().last_error = std::move(record);
}

zorl_tun::TunSnapshot status(TunServer& server) {
    const std::scoped_lock lock(server.state_mutex());
    TunServerState& state = server.state();
    // An exit of the kernel is noticed here, when somebody asks, by a wait of zero that only
    // looks. The exit code has to be read before the handle is released. The client watch is left
    // in place; if it fires later, client_watchdog finds no controller and returns.
    if (state.kernel.valid() && ::WaitForSingleObject(state.kernel.handle(), 0) == WAIT_OBJECT_0) {
        const std::string code = exit_code_text(state.kernel);
        state.kernel.reset();
        state.controller.reset();
        state.secret.clear();
        state.since.clear();
        svclog::warn(server.log(), fmt::format("sing-box 已退出，退出码 {}", code));
        remove_session_files(server);
    }
    zorl_tun::TunSnapshot snapshot;
    // Decided by the controller and not by the process handle. The pid, address, secret and start
    // time are filled in only while running, so values left from an ended session do not show; the
    // last error is passed on either way.
    snapshot.running = state.controller.has_value();
    if (snapshot.running) {
        snapshot.pid = state.kernel_pid;
        snapshot.clash_api = zorl_tun::ClashApi{*state.controller, state.secret};
        snapshot.since = state.since;
    }
    snapshot.last_error = state.last_error;
    return snapshot;
}

Dispatched dispatch(TunServer& server, const zorl_tun::Request& request, std::uint32_t client_pid) {
    switch (request.method) {
        case zorl_tun::Request::Method::start: {
            auto reply = start_tun(server, request.config, client_pid);
            // Read before the reply is moved into the result, whose members are initialised from
            // left to right. The flag is true only for a start that succeeded, the one case that
            // leaves something for rollback_start to undo.
            const bool started = reply.ok;
            return {std::move(reply), started};
        }
        case zorl_tun::Request::Method::stop:
            // Stopping with nothing running is no error: the reply is a success either way, so a
            // client may repeat the request.
            stop_tun(server);
            return {zorl_tun::Response::success(nullptr), false};
        case zorl_tun::Request::Method::status:
            break;
    }
    return {zorl_tun::Response::success(zorl_tun::protocol::status_result(status(server))), false};
}

void rollback_start(TunServer& server) {
    svclog::error(server.log(), "start 回复未能在期限内送达，回滚已启动的运行时");
    // The stop comes first; record_error then takes the lock anew, and the message remains for the
    // next status request.
    stop_tun(server);
    record_error(server, TunErrorCode::tun_start_failed, "启动回复未能送达客户端，已回滚");
}

void client_watchdog(TunServer& server, std::uint32_t client_pid) {
    {
        const std::scoped_lock lock(server.state_mutex());
        TunServerState& state = server.state();
        // A callback may come late. If client 100 stopped its session and client 200 has since
        // started one, the call for 100 sees client_pid 200 and leaves that session alone.
        if (!state.controller || state.client_pid != client_pid) return;
        svclog::warn(server.log(),
                     fmt::format("客户端 pid={} 已退出，自动停止 TUN 并还原路由", client_pid));
        // Calls stop_kernel and not stop_tun, which would cancel the very watch this function may
        // be running on.
        stop_kernel(server, state);
    }
    remove_session_files(server);
}

// Expects the session's controller and client_pid to be set already and the lock to be free. An
// invalid handle is treated as a client that is already gone: the former watch is cancelled and
// the session ended on the spot.
void watch_client(TunServer& server, std::uint32_t client_pid, zorl::base::Handle client) {
    if (!client) {
        server.client_watch().cancel();
        client_watchdog(server, client_pid);
        return;
    }
    // The callback holds the server by reference, so the server must outlive the watch; the pid is
    // copied, because state.client_pid may have changed by the time it runs.
    server.client_watch().watch(std::move(client),
                                [&server, client_pid] { client_watchdog(server, client_pid); });
}

}  // namespace server

}  // namespace zorl_service
