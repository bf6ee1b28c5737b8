#include "zorl-tun/windows/peer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>

#include "base/scm.hpp"
#include "base/text.hpp"
#include "base/win.hpp"
#include "zorl-tun/identity.hpp"

namespace zorl_tun::pipe_client {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A larger buffer moves only its first 65,536 bytes in one call, and the returned count tells the
// caller so. The cap also keeps the narrowing to DWORD lossless.
constexpr std::size_t max_io_chunk = 65'536;

// A test's stand-in for CreateFileW, or null.
std::atomic<CreateFileFunction> create_file_stand_in{nullptr};

// Whole milliseconds left until `deadline` (0 when it has passed), clamped to 32 bits.
DWORD millis_until(Clock::time_point deadline) {
    // The cast truncates, so 0.9 ms left counts as 0.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    // The cap stops one short of 0xFFFFFFFF, which the wait functions take as an endless wait.
    return static_cast<DWORD>(std::min<long long>(left, 0xFFFF'FFFEll));
}

// PipeIo::io turns these codes into a count of 0 instead of an error, whether the call itself
// fails with them or the pending operation ends with them.
bool is_gone(DWORD code) {
    return code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED ||
           code == ERROR_OPERATION_ABORTED;
}

std::unexpected<PipeError> fail(PipeError::Kind kind, std::string detail) {
    return std::unexpected(PipeError{kind, std::move(detail)});
}

// An I/O error of a frame, as the failure of the exchange step `label`.
std::unexpected<PipeError> io_failure(const IoError& error, std::string_view label) {
    // A time-out keeps its own kind, so the user is told that the service was slow to reply and
    // not that the connection failed.
    if (error.kind == IoError::Kind::timed_out)
        return fail(PipeError::Kind::timeout, fmt::format("{}：{}", label, error.message));
    return fail(PipeError::Kind::io, fmt::format("{}失败：{}", label, error.message));
}

// Why a missing pipe will not appear: the service manager says its service is not
// installed, or stopped (and so not starting). None while the service may still create it,
// or when its state cannot be read.
std::optional<std::string> pipe_never_appears(const std::string& service) {
    const auto status = zorl::base::scm::service_status(service);
    if (!status)
        return status.error().code == ERROR_SERVICE_DOES_NOT_EXIST
                   ? std::optional(fmt::format("服务 {} 未安装", service))
                   : std::nullopt;
    // Any other state, such as a pending start, gives no reason to stop, and open_pipe goes on
    // waiting.
    if (status->current_state == SERVICE_STOPPED) return fmt::format("服务 {} 已停止", service);
    return std::nullopt;
}

// Opens the pipe, waiting while it is busy, or missing while its service may yet create
// it, until the connect deadline. The server may only identify the client, never act as it.
std::expected<zorl::base::FileHandle, PipeError> open_pipe(const std::string& pipe,
                                                           const std::string& service,
                                                           milliseconds connect_limit,
                                                           milliseconds slice) {
    const std::wstring path = zorl::base::widen(pipe);
    const auto deadline = Clock::now() + connect_limit;
    for (;;) {
        CreateFileFunction create_file = create_file_stand_in.load();
        if (!create_file) create_file = &::CreateFileW;
        // PipeIo needs the overlapped flag to abandon an operation at its deadline. Without
        // SECURITY_SQOS_PRESENT the system would ignore the identification level.
        zorl::base::FileHandle handle(create_file(
            path.c_str(), pipe_access, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (handle) return handle;
        // Read before any later system call can replace it.
        const DWORD code = ::GetLastError();
        // Only a busy or a missing pipe can change by waiting; any other code, such as access
        // denied, ends the attempt at once.
        if (code != ERROR_PIPE_BUSY && code != ERROR_FILE_NOT_FOUND)
            return fail(
                PipeError::Kind::unavailable,
                fmt::format("打开 {} 失败（Win32 {}）；服务可能没有安装或没有权限", pipe, code));
        // Asked on each turn that finds no pipe, so a service that stops during the wait ends it
        // early.
        if (code == ERROR_FILE_NOT_FOUND)
            if (const auto why = pipe_never_appears(service))
                return fail(PipeError::Kind::unavailable,
                            fmt::format("服务没有在运行（{}，{} 不存在）", *why, pipe));
        // A wait of 0 ms would mean the pipe's default wait, so less than 1 ms left is none.
        const DWORD left = millis_until(deadline);
        // The deadline is checked after an attempt, so even a connect limit of 0 tries the open
        // once. The last code picks the kind: still missing is unavailable, still busy is a
        // timeout.
        if (left == 0) {
            if (code == ERROR_FILE_NOT_FOUND)
                return fail(PipeError::Kind::unavailable,
                            fmt::format("服务没有在运行（等待 {} ms 后 {} 仍不存在）",
                                        connect_limit.count(), pipe));
            return fail(PipeError::Kind::timeout,
                        fmt::format("等待 {} 超过 {} ms 仍未连上", pipe, connect_limit.count()));
        }
        // With a 200 ms slice and 120 ms left, this waits 120 ms.
        const DWORD wait = std::min<DWORD>(left, static_cast<DWORD>(slice.count()));
        const auto started = Clock::now();
        // Success only means that an instance was free a moment ago. Another client may take it
        // first, so the loop opens again and may find the pipe busy once more.
        if (!::WaitNamedPipeW(path.c_str(), wait)) {
            // It returns at once while no instance of the pipe exists: sleep the rest of
            // the slice rather than spin.
            const auto rest = milliseconds(wait) - (Clock::now() - started);
            // If the call gave up after 1 ms of a 200 ms wait, this sleeps the other 199 ms.
            if (rest > milliseconds::zero()) std::this_thread::sleep_for(rest);
        }
    }
}

// Checks that the pipe's server is the process of the running service `service`.
std::expected<void, PipeError> verify_server(HANDLE pipe, const std::string& service) {
    // The system reports this id for the open handle itself, so it concerns the very connection
    // that the request will use.
    ULONG server_pid = 0;
    if (!::GetNamedPipeServerProcessId(pipe, &server_pid))
        return fail(PipeError::Kind::peer_unverified,
                    fmt::format("取管道服务端 pid 失败（Win32 {}）", ::GetLastError()));
    const auto status = zorl::base::scm::service_status(service);
    if (!status) {
        const auto& e = status.error();
        return fail(PipeError::Kind::unavailable,
                    e.status_query_failed() ? fmt::format("查询服务状态失败（Win32 {}）", e.code)
                                            : e.message);
    }
    if (status->current_state != SERVICE_RUNNING)
        return fail(PipeError::Kind::peer_unverified,
                    fmt::format("服务状态不是运行中（state={}）", status->current_state));
    // A process id of 0 means that the service manager knows no process, so it must not count as a
    // match.
    if (status->process_id == 0 || status->process_id != server_pid)
        return fail(PipeError::Kind::peer_unverified,
                    "管道对端与服务进程不一致（SCM 记录的进程不是它）");
    return {};
}

}  // namespace

CreateFileFunction set_create_file(CreateFileFunction stand_in) {
    create_file_stand_in.store(stand_in);
    return &::CreateFileW;
}

// The first two kinds leave `detail` out, so a caller that wants the cause must read the field
// itself.
std::string PipeError::text() const {
    switch (kind) {
        case Kind::unavailable:
            return "Zorl 特权服务不可用";
        case Kind::peer_unverified:
            return "服务没有正常启动";
        case Kind::io:
            return "连不上 Zorl 特权服务：" + detail;
        case Kind::timeout:
            return "Zorl 特权服务没有在期限内回复：" + detail;
        case Kind::protocol:
            return "特权服务返回了无法识别的回复：" + detail;
    }
    return detail;
}

TunClientError to_client_error(const PipeError& error) {
    switch (error.kind) {
        case PipeError::Kind::unavailable:
            return TunClientError::local(TunErrorCode::helper_missing, "Zorl 特权服务不可用",
                                         error.text());
        case PipeError::Kind::peer_unverified:
            return TunClientError::local(TunErrorCode::peer_unverified, "服务没有正常启动",
                                         error.text());
        case PipeError::Kind::timeout:
            return TunClientError::local(TunErrorCode::timeout, "Zorl 特权服务没有在限定时间内回复",
                                         error.text());
        // Both become the general transport error; the text passed as detail still tells them
        // apart.
        case PipeError::Kind::io:
        case PipeError::Kind::protocol:
            break;
    }
    return TunClientError::local(TunErrorCode::transport_error, "与 Zorl 特权服务的连接失败",
                                 error.text());
}

// The deadlines are fixed here and not renewed per call, so build this just before the exchange.
// With a read limit of 10 s, a request that takes 3 s to write leaves 7 s for the whole reply.
// Both handles are borrowed and must outlive the object.
PipeIo::PipeIo(HANDLE pipe, HANDLE event, milliseconds write_limit, milliseconds read_limit)
    : pipe_(pipe), event_(event), write_limit_(write_limit), read_limit_(read_limit) {
    const auto now = Clock::now();
    write_deadline_ = now + write_limit;
    read_deadline_ = now + read_limit;
}

std::expected<std::size_t, IoError> PipeIo::read(std::span<char> buffer) {
    return io(buffer, false);
}

std::expected<std::size_t, IoError> PipeIo::write(std::span<const char> data) {
    // WriteFile only reads from the buffer.
    return io(std::span<char>(const_cast<char*>(data.data()), data.size()), true);
}

// Runs one overlapped operation to its end or to the deadline. On every return the system has
// finished with `ov` and the buffer, which is what allows `ov` to live on the stack.
std::expected<std::size_t, IoError> PipeIo::io(std::span<char> buffer, bool writing) {
    const auto deadline = writing ? write_deadline_ : read_deadline_;
    const auto limit = writing ? write_limit_ : read_limit_;
    const auto timed_out = [&] {
        return std::unexpected(IoError{
            IoError::Kind::timed_out,
            fmt::format("{}超过 {} ms 未完成", writing ? "整条请求" : "整条回复", limit.count())});
    };
    // Once the deadline has passed no new operation is started, even if data is already waiting.
    if (Clock::now() >= deadline) return timed_out();

    ::ResetEvent(event_);
    OVERLAPPED ov{};
    ov.hEvent = event_;
    const DWORD len = static_cast<DWORD>(std::min(buffer.size(), max_io_chunk));
    const BOOL done = writing ? ::WriteFile(pipe_, buffer.data(), len, nullptr, &ov)
                              : ::ReadFile(pipe_, buffer.data(), len, nullptr, &ov);
    // An operation that completes at once skips the wait; its byte count is still fetched below,
    // because no count pointer was passed.
    if (!done) {
        const DWORD code = ::GetLastError();
        if (is_gone(code)) return 0;
        if (code != ERROR_IO_PENDING)
            return std::unexpected(
                IoError{IoError::Kind::other, fmt::format("管道 I/O 失败（Win32 {}）", code)});
        const DWORD wait = ::WaitForSingleObject(event_, millis_until(deadline));
        if (wait != WAIT_OBJECT_0) {
            // The operation still refers to `ov` and the buffer: cancel it and wait for the
            // cancellation before leaving.
            DWORD ignored = 0;
            ::CancelIoEx(pipe_, &ov);
            ::GetOverlappedResult(pipe_, &ov, &ignored, TRUE);
            // The operation may have completed just before the cancellation; its bytes are then
            // dropped and the time-out is still reported.
            if (wait == WAIT_TIMEOUT) return timed_out();
            return std::unexpected(
                IoError{IoError::Kind::other, fmt::format("等待管道 I/O 失败（wait={}）", wait)});
        }
    }
    DWORD moved = 0;
    // The operation has ended by now, so this fetches the count without waiting.
    if (!::GetOverlappedResult(pipe_, &ov, &moved, FALSE)) {
        const DWORD code = ::GetLastError();
        if (is_gone(code)) return 0;
        return std::unexpected(
            IoError{IoError::Kind::other, fmt::format("取得管道 I/O 结果失败（Win32 {}）", code)});
    }
    return moved;
}

std::expected<Response, PipeError> transact(const Request& request, milliseconds connect_limit,
                                            const Limits& limits) {
    const Identity& id = identity::require();
    auto pipe = open_pipe(id.pipe_name, id.service_name, connect_limit, limits.wait_slice);
    if (!pipe) return std::unexpected(pipe.error());
    // This must come before the first write, so that no part of the request reaches a server that
    // failed the check.
    if (auto verified = verify_server(pipe->get(), id.service_name); !verified)
        return std::unexpected(verified.error());

    // Auto-reset and initially unsignalled. One event is enough because the write and the read
    // never overlap.
    zorl::base::Handle event(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!event)
        return fail(PipeError::Kind::io,
                    fmt::format("初始化管道 I/O 失败：创建事件失败（Win32 {}）", ::GetLastError()));
    PipeIo io(pipe->get(), event.get(), limits.write,
              request.method == Request::Method::start ? limits.read_start : limits.read_other);

    // A request that cannot be encoded fails here, before anything is sent.
    const auto body = protocol::write_request(request);
    if (!body) return fail(PipeError::Kind::protocol, body.error());
    if (auto written = frame::write(io, *body); !written)
        return io_failure(written.error(), "写请求");
    const auto reply = frame::read(io);
    if (!reply) return io_failure(reply.error(), "读回复");
    // Only an undecodable reply is an error here; a reply in which the service refuses the request
    // is returned as a normal response.
    auto response = protocol::read_response(*reply);
    if (!response) return fail(PipeError::Kind::protocol, response.error().text());
    return std::move(*response);
}

}  // namespace zorl_tun::pipe_client
