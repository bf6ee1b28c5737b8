#include "src/service/pipe_server.hpp"

#include <windows.h>

#include <aclapi.h>
#include <wtsapi32.h>

#include <algorithm>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/system_api.hpp"
#include "base/task.hpp"
#include "base/text.hpp"
#include "src/service/acl.hpp"
#include "src/service/peer_check.hpp"
#include "src/service/request.hpp"
#include "zorl-tun/identity.hpp"

namespace zorl_service::pipe_server {

using namespace std::chrono_literals;
using zorl_tun::IoError;

namespace {

constexpr DWORD io_chunk = 65'536;
constexpr auto watchdog_poll = 25ms;
constexpr auto cancel_repeat = 50ms;
constexpr auto cancel_for = 2s;

}  // namespace

std::optional<std::wstring> console_user_sid() {
    const DWORD session = ::WTSGetActiveConsoleSessionId();
    if (session == 0xFFFF'FFFF) return std::nullopt;
    HANDLE raw = nullptr;
    if (!zorl::base::sys::WTSQueryUserToken(session, &raw)) return std::nullopt;
    const zorl::base::Handle token(raw);
    return acl::token_user_sid(token.get());
}

namespace {

bool client_went_away(const IoError& e) { return e.kind == IoError::Kind::unexpected_eof; }

// A watchdog over the calling thread's synchronous I/O: after `limit` without done() it
// cancels that I/O (again every 50 ms for up to 2 s when `repeat`).
class IoWatchdog {
  public:
    IoWatchdog(HANDLE thread, std::chrono::milliseconds limit, bool repeat)
        : worker_([this, thread, limit, repeat] {
              const auto started = std::chrono::steady_clock::now();
              while (!done_) {
                  if (std::chrono::steady_clock::now() - started >= limit) {
                      ::CancelSynchronousIo(thread);
                      cancelled_ = true;
                      if (!repeat) return;
                      const auto first = std::chrono::steady_clock::now();
                      while (!done_ && std::chrono::steady_clock::now() - first < cancel_for) {
                          std::this_thread::sleep_for(cancel_repeat);
                          if (!done_) ::CancelSynchronousIo(thread);
                      }
                      return;
                  }
                  std::this_thread::sleep_for(watchdog_poll);
              }
          }) {}
    ~IoWatchdog() { finish(); }
    // Marks the I/O done and waits for the watchdog; whether it cancelled.
    bool finish() {
        done_ = true;
        if (worker_.joinable()) worker_.join();
        return cancelled_;
    }

  private:
    std::atomic<bool> done_{false};
    std::atomic<bool> cancelled_{false};
    std::thread worker_;
};

zorl::base::Handle open_this_thread() {
    return zorl::base::Handle(::OpenThread(THREAD_TERMINATE, FALSE, ::GetCurrentThreadId()));
}

}  // namespace

std::atomic<bool>& stop_requested() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::atomic<HANDLE>& listening_pipe() {
    static std::atomic<HANDLE> slot{nullptr};
    return slot;
}

std::wstring security_descriptor_text(const std::optional<std::wstring>& sid) {
    // The service owns its pipe as LocalSystem; a console run, whose administrator cannot
    // name LocalSystem as owner, gives it to the Administrators. The client may read and
    // write, never make an instance of the pipe, change the access list or the owner.
    static const bool system = acl::own_user_sid() == std::wstring(L"S-1-5-18");
    return std::wstring(system ? L"O:SY" : L"O:BA") + L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;" +
           zorl::base::widen(fmt::format("{:#x}", client_rights)) + L";;;" +
           (sid ? *sid : std::wstring(L"IU")) + L")";
}

std::wstring security_descriptor_text(bool* fallback) {
    const auto sid = console_user_sid();
    if (fallback) *fallback = !sid;
    return security_descriptor_text(sid);
}

namespace {

constexpr std::string_view interactive_fallback =
    "取不到当前控制台用户 SID（服务可能早于登录启动），管道 ACL 退回 INTERACTIVE";

// Keeps the pipe's access list on the user at the console. The pipe's one instance is
// kept, not made anew: between closing it and making the next, any process could take
// the name. Its DACL is replaced instead, which governs every later open.
class ConsoleAcl {
  public:
    ConsoleAcl(svclog::ServiceLog& log, ConsoleUser console_user,
               std::optional<std::wstring> current)
        : log_(log), console_user_(std::move(console_user)), current_(std::move(current)) {}

    // Looks the console user up and, when it is another one, gives the pipe its access.
    void refresh(HANDLE pipe) {
        const std::scoped_lock lock(mutex_);
        auto sid = console_user_();
        if (sid == current_) return;
        const auto descriptor = acl::descriptor_from_sddl(security_descriptor_text(sid));
        if (!descriptor) {
            svclog::warn(log_,
                         fmt::format("构造管道安全描述符失败（Win32 {}）", descriptor.error()));
            return;
        }
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        ::GetSecurityDescriptorDacl(descriptor->get(), &present, &dacl, &defaulted);
        const DWORD code = ::SetSecurityInfo(
            pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
            nullptr, nullptr, dacl, nullptr);
        if (code != ERROR_SUCCESS) {
            // Tried again at the next look-up.
            svclog::warn(log_, fmt::format("更新管道 ACL 失败（Win32 {}）", code));
            return;
        }
        if (sid)
            svclog::info(log_,
                         fmt::format("管道 ACL 已改为当前控制台用户 {}", zorl::base::narrow(*sid)));
        else
            svclog::warn(log_, std::string(interactive_fallback));
        current_ = std::move(sid);
    }

  private:
    svclog::ServiceLog& log_;
    ConsoleUser console_user_;
    std::mutex mutex_;
    std::optional<std::wstring> current_;
};

}  // namespace

std::expected<std::size_t, IoError> PipeStream::read(std::span<char> buffer) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), io_chunk));
    if (::ReadFile(pipe_, buffer.data(), want, &got, nullptr)) return got;
    const DWORD code = ::GetLastError();
    if (code == ERROR_MORE_DATA) return got;
    if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED ||
        code == ERROR_OPERATION_ABORTED)
        return 0;
    return std::unexpected(
        IoError{IoError::Kind::other, fmt::format("ReadFile 失败（Win32 {}）", code)});
}

std::expected<std::size_t, IoError> PipeStream::write(std::span<const char> data) {
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), io_chunk));
    if (::WriteFile(pipe_, data.data(), want, &put, nullptr)) return put;
    const DWORD code = ::GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED)
        return std::unexpected(IoError{IoError::Kind::other, "对端已断开"});
    return std::unexpected(
        IoError{IoError::Kind::other, fmt::format("WriteFile 失败（Win32 {}）", code)});
}

std::expected<std::string, IoError> read_request(HANDLE pipe, std::chrono::milliseconds limit,
                                                 std::chrono::steady_clock::time_point since) {
    const auto thread = open_this_thread();
    if (!thread)
        return std::unexpected(IoError{
            IoError::Kind::other,
            fmt::format("无法打开当前线程句柄以设置首帧超时（Win32 {}）", ::GetLastError())});
    PipeStream stream(pipe);
    const auto left = std::max(std::chrono::milliseconds(0),
                               limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - since));
    IoWatchdog watchdog(thread.get(), left, true);
    auto frame = zorl_tun::frame::read(stream);
    const bool cancelled = watchdog.finish();
    if (!frame && cancelled)
        return std::unexpected(IoError{IoError::Kind::timed_out,
                                       fmt::format("客户端 {} ms 内没有发送请求", limit.count())});
    return frame;
}

void flush_reply(HANDLE pipe, std::chrono::milliseconds limit) {
    const auto thread = open_this_thread();
    if (!thread) {
        ::FlushFileBuffers(pipe);
        return;
    }
    IoWatchdog watchdog(thread.get(), limit, false);
    ::FlushFileBuffers(pipe);
    watchdog.finish();
}

namespace {

// One connected client, from its check to the reply.
void serve_client(svclog::ServiceLog& log, const std::shared_ptr<TunServer>& server, HANDLE pipe,
                  const Limits& limits) {
    // The client's first request is due within the limit of its connect; the check, which
    // may have to read the client's image, spends part of it.
    const auto connected_at = std::chrono::steady_clock::now();
    auto peer = peer::verify_client(pipe, server->data_dir(), connected_at + limits.first_request);
    if (!peer) {
        svclog::warn(log, fmt::format("拒绝客户端：{}", peer.error().text()));
        return;
    }
    svclog::info(log, fmt::format("接受客户端 pid={} image={} 签名={}", peer->pid, peer->image_path,
                                  peer->label));
    if (stop_requested()) return;

    std::optional<std::string> ended;
    auto body = read_request(pipe, limits.first_request, connected_at);
    if (!body) {
        if (body.error().kind == IoError::Kind::timed_out) {
            svclog::warn(log, fmt::format("断开连接：{}", body.error().message));
            return;
        }
        if (client_went_away(body.error())) return;
        ended = fmt::format("读取请求失败：{}", body.error().message);
    } else {
        const auto read_at = std::chrono::steady_clock::now();
        server::Dispatched outcome;
        if (auto request = protocol::read_request(*body); !request)
            outcome.reply = std::move(request.error());
        else
            outcome = server::dispatch(*server, *request, peer->pid);
        std::optional<std::string> text;
        try {
            text = zorl_tun::protocol::write_response(outcome.reply);
        } catch (const std::exception& e) {
            ended = e.what();
            // A started tunnel whose reply was never written is not left running.
            if (outcome.reply.ok && outcome.started) server::rollback_start(*server);
        }
        if (text) {
            PipeStream stream(pipe);
            const auto written = zorl_tun::frame::write(stream, *text);
            if (written) flush_reply(pipe, limits.flush);
            if (outcome.reply.ok && outcome.started) {
                if (written && std::chrono::steady_clock::now() - read_at <= limits.delivery)
                    server::watch_client(*server, peer->pid, std::move(peer->process));
                else
                    server::rollback_start(*server);
            }
            if (!written) ended = fmt::format("写回复失败：{}", written.error().message);
        }
    }
    if (ended) svclog::warn(log, fmt::format("连接结束：{}", *ended));
}

}  // namespace

std::expected<void, std::string> serve(svclog::ServiceLog& log,
                                       const std::shared_ptr<TunServer>& server,
                                       const std::string& pipe_name, Limits limits) {
    const ConsoleUser console_user =
        limits.console_user ? limits.console_user : ConsoleUser(console_user_sid);
    const auto sid = console_user();
    const std::wstring sddl = security_descriptor_text(sid);
    if (!sid) svclog::warn(log, std::string(interactive_fallback));
    const auto descriptor = acl::descriptor_from_sddl(sddl);
    if (!descriptor)
        return std::unexpected(
            fmt::format("构造管道安全描述符失败（Win32 {}）", descriptor.error()));
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};

    const std::wstring wide_name = zorl::base::widen(pipe_name);
    zorl::base::FileHandle pipe(::CreateNamedPipeW(
        wide_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | WRITE_DAC,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, io_chunk,
        io_chunk, 0, &attributes));
    if (!pipe)
        return std::unexpected(
            fmt::format("创建命名管道 {} 失败（Win32 {}）；同名管道可能已被其他进程占用", pipe_name,
                        ::GetLastError()));
    listening_pipe() = pipe.get();
    svclog::info(log, fmt::format("命名管道已就绪：{}", pipe_name));

    // The console user is looked up before each wait and, while a wait blocks, by a thread
    // of its own: a user who logs on meanwhile can reach the pipe at once.
    ConsoleAcl acl(log, console_user, sid);
    std::jthread follower(
        [&acl, pipe = pipe.get(), every = limits.console_check](std::stop_token stop) {
            while (zorl::base::sleep_for(every, stop)) acl.refresh(pipe);
        });

    while (!stop_requested()) {
        acl.refresh(pipe.get());
        if (!::ConnectNamedPipe(pipe.get(), nullptr)) {
            const DWORD code = ::GetLastError();
            if (code == ERROR_OPERATION_ABORTED) break;
            if (code != ERROR_PIPE_CONNECTED) {
                svclog::error(log, fmt::format("等待客户端失败（Win32 {}）", code));
                // A client that came and went before the wait leaves the instance needing
                // a disconnect before it can wait again.
                ::DisconnectNamedPipe(pipe.get());
                std::this_thread::sleep_for(limits.failed_wait_pause);
                continue;
            }
        }
        if (stop_requested()) {
            ::DisconnectNamedPipe(pipe.get());
            break;
        }
        serve_client(log, server, pipe.get(), limits);
        ::DisconnectNamedPipe(pipe.get());
    }

    follower.request_stop();
    follower.join();
    listening_pipe() = nullptr;
    svclog::info(log, "命名管道已停止");
    return {};
}

std::expected<void, std::string> serve(svclog::ServiceLog& log,
                                       const std::shared_ptr<TunServer>& server) {
    return serve(log, server, std::string(zorl_tun::identity::pipe_name()));
}

}  // namespace zorl_service::pipe_server
