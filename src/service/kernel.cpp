/*
 * Runs the kernel executable in two ways: check_config lets it test a configuration within a time
 * limit, and start_kernel launches it with its output captured. Two pump jobs per launch, for
 * standard output and standard error, append to a KernelLog they share under its mutex; the token
 * from begin_kernel tells them whether the log is still theirs. wait_controller then polls the
 * started kernel's HTTP endpoint until it answers, the process exits or time runs out. Trouble
 * with the log costs the output, not the start.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "src/service/kernel.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/text.hpp"
#include "base/process.hpp"
#include "base/socket.hpp"
#include "base/task.hpp"

namespace zorl_service::server {

using namespace std::chrono_literals;
using zorl::base::FileHandle;
using zorl::base::Handle;
using zorl::base::Win32Error;
using zorl::base::process::ChildProcess;
namespace process = zorl::base::process;

namespace {

std::filesystem::path working_dir_of(const std::filesystem::path& exe) {
    return exe.has_parent_path() ? exe.parent_path() : std::filesystem::path(L".");
}

std::wstring command_line(const std::filesystem::path& exe, const wchar_t* verb,
                          const std::filesystem::path& config) {
    return process::quote_argument(exe.wstring()) + L" " + verb + L" -c " +
           process::quote_argument(config.wstring());
}

// Append-only access puts each write at the file's current end, so the log can be emptied through
// another handle while this one stays open. Sharing delete access is what allows the file to be
// renamed while it is held open.
FileHandle open_append(const std::filesystem::path& path) {
    return FileHandle(::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::optional<std::uint64_t> size_of(const std::filesystem::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool over_limit(const std::filesystem::path& path) {
    // A file whose size cannot be read, such as a missing one, counts as within the limit.
    const auto size = size_of(path);
    return size && *size > kernel_log_limit;
}

// The check's error text as the client reads it.
std::string check_refusal(std::string text, const std::filesystem::path& config) {
    // The path is replaced first, so the 400-character cut applies to the shortened text. The
    // empty-path test is needed because an empty search text matches everywhere and the loop would
    // insert without end. The search goes on 6 bytes later because the replacement is two
    // characters of three UTF-8 bytes each.
    const std::string path = zorl::base::path_to_utf8(config);
    if (!path.empty())
        for (auto at = text.find(path); at != std::string::npos; at = text.find(path, at + 6))
            text.replace(at, path.size(), "配置");
    std::string trimmed(zorl::base::trim_unicode(zorl::base::sanitize_utf8(text)));
    if (zorl::base::count_chars(trimmed) > 400)
        trimmed = std::string(zorl::base::take_chars(trimmed, 400)) + "…";
    return fmt::format("配置校验没过：{}", trimmed);
}

}  // namespace

// ---------------------------------------------------------------- kernel log

KernelLog::KernelLog(std::filesystem::path logs_dir, std::shared_ptr<svclog::ServiceLog> log)
    : logs_dir_(std::move(logs_dir)), path_(logs_dir_ / L"sing-box.log"), log_(std::move(log)) {}

std::filesystem::path KernelLog::rotated_path() const {
    // += extends the file name, where / would add a folder level: sing-box.log becomes
    // sing-box.log.1.
    auto p = path_;
    p += L".1";
    return p;
}

// Gives the pumps of the previous kernel up to 500 ms to drain, then draws a new token. A pump
// still running after that finds at its next chunk that owner_ differs, and discards what it
// reads. None means that the log could not be opened; start_kernel then discards the output.
std::optional<std::uint64_t> KernelLog::begin_kernel() {
    for (const auto until = std::chrono::steady_clock::now() + 500ms;
         pumps_ != 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    const std::uint64_t token = ++next_owner_;
    reported_failure_ = false;
    (void)zorl::base::create_folders(logs_dir_);
    if (over_limit(path_)) {
        ::DeleteFileW(path_.c_str());
    } else if (over_limit(path_)) {
        const auto old = rotated_path();
        ::DeleteFileW(old.c_str());
        ::MoveFileW(path_.c_str(), old.c_str());
    }
    FileHandle file = open_append(path_);
    if (!file) {
        svclog::warn(*log_, fmt::format("无法打开 sing-box 日志，输出丢弃：{}",
                                        Win32Error::last().describe()));
        return std::nullopt;
    }
    // The opened file may still hold an earlier run's output, which counts towards the limit.
    // Handle, count and owner change together under the mutex, so a pump cannot pair the new file
    // with the old count.
    const std::uint64_t bytes = size_of(path_).value_or(0);
    const std::scoped_lock lock(mutex_);
    file_ = std::move(file);
    bytes_ = bytes;
    owner_ = token;
    return token;
}

void KernelLog::pump(HANDLE pipe, std::uint64_t owner) {
    std::vector<char> buffer(65536);
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) ||
            n == 0)
            return;
        const std::string_view chunk(buffer.data(), n);
        // Warnings are noted under the lock and written after it, so the other pump is not held up
        // by the service log.
        std::optional<std::string> rotation_failure;
        bool write_failed = false;
        {
            const std::scoped_lock lock(mutex_);
            if (!file_ || owner_ != owner) continue;  // keep draining so the kernel never blocks
            // Decided before writing, so a chunk is never split over two files. If the limit were
            // 100 with 90 bytes held, a chunk of 20 would rotate first and a chunk of 10 would
            // still fit.
            if (bytes_ + chunk.size() > kernel_log_limit) {
                // MoveFileW does not replace an existing target, so the older file has to go
                // first.
                const auto old = rotated_path();
                ::DeleteFileW(old.c_str());
                bool reopened = false;
                if (::MoveFileW(path_.c_str(), old.c_str())) {
                    if (FileHandle fresh = open_append(path_)) {
                        file_ = std::move(fresh);
                        reopened = true;
                    }
                }
                bytes_ = 0;
                if (!reopened) {
                    // Empty the file in place; the held handle appends at its new end.
                    FileHandle truncate(
                        ::CreateFileW(path_.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
                    // A newly opened handle stands at offset 0, so setting the end there cuts the
                    // file to zero length.
                    if (!truncate || !::SetEndOfFile(truncate.get()))
                        rotation_failure = fmt::format("sing-box 日志轮转失败，且无法清空 {}：{}",
                                                       zorl::base::path_to_utf8(path_),
                                                       Win32Error::last().describe());
                }
            }
            if (zorl::base::write_all(file_.get(), chunk))
                bytes_ += chunk.size();
            else
                write_failed = true;
        }
        if (rotation_failure) svclog::warn(*log_, *rotation_failure);
        // exchange returns the former value, so only the first failure since begin_kernel is
        // logged, whichever pump meets it.
        if (write_failed && !reported_failure_.exchange(true))
            svclog::warn(*log_, "sing-box 日志写入失败，本次连接剩余输出丢弃");
    }
}

std::expected<void, std::string> spawn_log_pump(const std::shared_ptr<KernelLog>& kernel_log,
                                                Handle pipe, std::uint64_t owner) {
    // Counted before the job is queued, so begin_kernel cannot see zero while a pump is still
    // waiting to start; the catch takes the count back.
    ++kernel_log->pumps_;
    // On the task pool rather than a detached thread: detaching a thread that may already
    // have ended (a pipe broken at once) races with its exit in the thread library.
    try {
        (void)zorl::base::spawn([kernel_log, pipe = std::move(pipe), owner]() mutable {
            kernel_log->pump(pipe.get(), owner);
            pipe.reset();
            --kernel_log->pumps_;
        });
    } catch (const std::exception& e) {
        --kernel_log->pumps_;
        return std::unexpected(fmt::format("启动日志读线程失败：{}", e.what()));
    }
    return {};
}

// ---------------------------------------------------------------- check

std::expected<void, std::string> check_config(const std::filesystem::path& kernel,
                                              const std::filesystem::path& config,
                                              std::chrono::milliseconds limit) {
    const auto cannot_run = [](const std::string& why) {
        return std::unexpected(fmt::format("无法执行运行时：{}", why));
    };
    // Standard output is thrown away: only what the check writes to standard error can appear in
    // the refusal.
    FileHandle in = process::open_null_device(GENERIC_READ);
    FileHandle out = process::open_null_device(GENERIC_WRITE);
    if (!in || !out) return cannot_run(Win32Error::last().describe());
    auto err = process::output_pipe();
    if (!err) return cannot_run(err.error().describe());
    auto started =
        process::start(kernel.wstring(), command_line(kernel, L"check", config), CREATE_NO_WINDOW,
                       {.input = in.get(), .output = out.get(), .error = err->write.get()},
                       working_dir_of(kernel).wstring());
    // The reader sees the end of the pipe only when no write end is left. If this process kept its
    // copy, reader.join() would never return.
    err->write.reset();
    if (!started) return cannot_run(started.error().describe());
    ChildProcess child = std::move(*started);
    child.close_thread();

    // Belongs to the reader thread until that is joined; once the thread runs, each way out joins
    // it before `text` is read or destroyed.
    std::string text;
    std::thread reader;
    try {
        reader = std::thread([pipe = err->read.get(), &text] {
            std::vector<char> buffer(65536);
            DWORD n = 0;
            while (
                ::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) &&
                n > 0)
                text.append(buffer.data(), n);
        });
    } catch (const std::exception& e) {
        child.end();
        return cannot_run(e.what());
    }
    // The order matters: the child's end closes its copy of the write end, which ends the reader's
    // loop and lets the join return.
    const auto stop_and_collect = [&] {
        child.end();
        reader.join();
    };
    const auto started_at = std::chrono::steady_clock::now();
    for (;;) {
        const DWORD state = ::WaitForSingleObject(child.handle(), 0);
        if (state == WAIT_FAILED) {
            // Taken at once, since the calls in stop_and_collect may change the thread's last
            // error.
            const Win32Error e = Win32Error::last();
            stop_and_collect();
            return std::unexpected(fmt::format("等待配置校验失败：{}", e.describe()));
        }
        // Tested before the limit, so a check that finished during the last pause counts by its
        // exit code and not as timed out.
        if (state == WAIT_OBJECT_0) break;
        if (std::chrono::steady_clock::now() - started_at >= limit) {
            stop_and_collect();
            return std::unexpected(
                fmt::format("配置校验超过 {} 秒没有结束，已终止", limit.count() / 1000));
        }
        std::this_thread::sleep_for(50ms);
    }
    // The pipe may still hold text after the process has ended; the join waits until it has been
    // read.
    reader.join();
    DWORD code = 0;
    if (!::GetExitCodeProcess(child.handle(), &code))
        return std::unexpected(fmt::format("等待配置校验失败：{}", Win32Error::last().describe()));
    if (code == 0) return {};
    return std::unexpected(check_refusal(std::move(text), config));
}

// ---------------------------------------------------------------- start

std::expected<ChildProcess, std::string> start_kernel(
    const std::filesystem::path& kernel, const std::filesystem::path& config,
    svclog::ServiceLog& log, const std::shared_ptr<KernelLog>& kernel_log) {
    const auto token = kernel_log->begin_kernel();
    const auto start = [&](HANDLE out, HANDLE err) -> std::expected<ChildProcess, std::string> {
        FileHandle in = process::open_null_device(GENERIC_READ);
        // Declared outside the `if` so that the null handle stays open until process::start has
        // used it.
        FileHandle null_out;
        if (out == nullptr) {
            null_out = process::open_null_device(GENERIC_WRITE);
            out = err = null_out.get();
        }
        auto started = process::start(
            kernel.wstring(), command_line(kernel, L"run", config), CREATE_NO_WINDOW,
            {.input = in.get(), .output = out, .error = err}, working_dir_of(kernel).wstring());
        if (!started) {
            const std::string text = fmt::format("无法执行运行时：{}", started.error().describe());
            svclog::error(log, text);
            return std::unexpected(text);
        }
        return std::move(*started);
    };
    if (!token) return start(nullptr, nullptr);

    auto out = process::output_pipe();
    auto err = process::output_pipe();
    if (!out || !err) {
        // Without pipes the output has nowhere to go.
        svclog::warn(log, "日志管道不可用，输出丢弃：取不到子进程的日志管道");
        return start(nullptr, nullptr);
    }
    auto started = start(out->write.get(), err->write.get());
    // Closed whether or not the start succeeded: while these copies exist, the pumps would not see
    // the pipes end with the kernel.
    out->write.reset();
    err->write.reset();
    if (!started) return started;
    std::expected<void, std::string> pumping =
        spawn_log_pump(kernel_log, std::move(out->read), *token);
    if (pumping) pumping = spawn_log_pump(kernel_log, std::move(err->read), *token);
    // A kernel whose pipe nobody reads blocks once the pipe is full, so it is ended and launched
    // again with its output discarded. If the first pump is already running, it finishes by itself
    // when its pipe closes.
    if (!pumping) {
        svclog::warn(log, fmt::format("日志管道不可用，输出丢弃：{}", pumping.error()));
        started->end();
        return start(nullptr, nullptr);
    }
    return started;
}

// ---------------------------------------------------------------- readiness

namespace {

// One round of the readiness probe: true when GET /version answers "HTTP/x.x 200".
bool controller_answers(std::string_view controller, std::string_view secret) {
    namespace socket = zorl::base::socket;
    if (!socket::winsock_ready()) return false;
    const auto colon = controller.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string host(controller.substr(0, colon));
    const std::string port(controller.substr(colon + 1));
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr)
        return false;
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);

    const socket::TcpSocket sock(found->ai_family);
    if (!socket::connect_within(sock, found->ai_addr, static_cast<int>(found->ai_addrlen),
                                std::chrono::milliseconds(300)))
        return false;
    // On Windows these options take milliseconds in a DWORD. The limit holds for each call, so a
    // round can last longer than 700 ms when the answer arrives in pieces.
    const DWORD io_timeout = 700;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&io_timeout),
                 sizeof(io_timeout));
    ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&io_timeout),
                 sizeof(io_timeout));
    const std::string request = fmt::format(
        "GET /version HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nConnection: "
        "close\r\n\r\n",
        controller, secret);
    for (std::size_t sent = 0; sent < request.size();) {
        const int n =
            ::send(sock.get(), request.data() + sent, static_cast<int>(request.size() - sent), 0);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    // Twelve bytes reach exactly to the end of the status code: in "HTTP/1.1 200" offsets 9 to 11
    // are "200". An answer of 401 counts as not ready, so a wrong secret is polled until the time
    // limit.
    char head[12];
    for (std::size_t got = 0; got < sizeof(head);) {
        const int n = ::recv(sock.get(), head + got, static_cast<int>(sizeof(head) - got), 0);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    const std::string_view status(head, sizeof(head));
    return status.starts_with("HTTP/") && status.substr(9, 3) == "200";
}

}  // namespace

std::expected<void, std::string> wait_controller(HANDLE kernel, std::string_view controller,
                                                 std::string_view secret, svclog::ServiceLog& log,
                                                 std::chrono::milliseconds limit) {
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        // The process is looked at before the probe, so a kernel that has exited is reported with
        // its exit code instead of being polled until the limit. A failed query is only logged,
        // and the waiting goes on.
        const DWORD state = ::WaitForSingleObject(kernel, 0);
        if (state == WAIT_FAILED) {
            svclog::warn(log, fmt::format("查询运行时状态失败：{}", Win32Error::last().describe()));
        } else if (state == WAIT_OBJECT_0) {
            DWORD code = 0;
            ::GetExitCodeProcess(kernel, &code);
            // The code is shown as a signed number: 0xFFFFFFFF reads as -1.
            return std::unexpected(fmt::format("运行时在内核就绪前退出（退出码 {}）",
                                               static_cast<std::int32_t>(code)));
        }
        // Tested between rounds, so the wait can exceed `limit` by a probe and a pause of 200 ms.
        // A limit of 0 fails without a single probe.
        if (std::chrono::steady_clock::now() - started >= limit)
            return std::unexpected(
                fmt::format("内核 {} 秒内没有就绪，已停止本次启动", limit.count() / 1000));
        if (controller_answers(controller, secret)) {
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            svclog::info(
                log, fmt::format("内核控制口已就绪 clash={} 耗时={}ms", controller, took.count()));
            return {};
        }
        std::this_thread::sleep_for(200ms);
    }
}

}  // namespace zorl_service::server
