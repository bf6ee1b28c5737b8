#include "zorl-tun/windows/process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "base/win.hpp"

namespace zorl_tun {

using namespace std::chrono_literals;
using zorl::base::FileHandle;
using zorl::base::Handle;
using zorl::base::narrow;
using zorl::base::quote_argument;
using zorl::base::widen;
using zorl::base::Win32Error;

namespace {

using zorl::base::ScHandle;

DWORD clamp_ms(std::chrono::milliseconds d) {
    const auto ms = d.count();
    if (ms <= 0) return 0;
    return ms >= static_cast<long long>(0xFFFFFFFFu) ? 0xFFFFFFFFu : static_cast<DWORD>(ms);
}

// True unless the process is known to have ended (its object may outlive it while
// some handle to it is open).
bool still_running(HANDLE process) {
    DWORD code = 0;
    return !::GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
}

// The executable of a service's configured command line.
std::string executable_of_command(std::string_view command) {
    std::string_view text = zorl::base::trim_unicode(command);
    if (!text.empty() && text.front() == '"') {
        text.remove_prefix(1);
        const auto end = text.find('"');
        return std::string(end == std::string_view::npos ? text : text.substr(0, end));
    }
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        if (zorl::base::is_unicode_space(zorl::base::decode_utf8(text, pos)))
            return std::string(text.substr(0, start));
    }
    return std::string(text);
}

}  // namespace

// ---------------------------------------------------------------- service manager

namespace scm {

static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36);

std::expected<ServiceStatus, ScmError> service_status(std::string_view name) {
    ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        const DWORD code = ::GetLastError();
        return std::unexpected(
            ScmError{fmt::format("打开服务控制管理器失败（Win32 {}）", code), code});
    }
    const std::wstring wname = widen(name);
    ScHandle service(::OpenServiceW(manager.get(), wname.c_str(), SERVICE_QUERY_STATUS));
    if (!service) {
        const DWORD code = ::GetLastError();
        return std::unexpected(
            ScmError{fmt::format("服务 {} 未安装（Win32 {}）", name, code), code});
    }
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                                reinterpret_cast<BYTE*>(&status), sizeof(status), &needed)) {
        const DWORD code = ::GetLastError();
        return std::unexpected(ScmError{"", code});
    }
    return ServiceStatus{status.dwCurrentState, status.dwProcessId};
}

std::optional<std::string> service_config(std::string_view name) {
    ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return std::nullopt;
    const std::wstring wname = widen(name);
    ScHandle service(::OpenServiceW(manager.get(), wname.c_str(), SERVICE_QUERY_CONFIG));
    if (!service) return std::nullopt;

    DWORD needed = 0;
    ::QueryServiceConfigW(service.get(), nullptr, 0, &needed);
    if (needed == 0) return std::nullopt;
    std::vector<std::uint64_t> buffer((needed + 7) / 8, 0);  // 8-byte aligned, zeroed
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!::QueryServiceConfigW(service.get(), config, static_cast<DWORD>(buffer.size() * 8),
                               &needed))
        return std::nullopt;
    if (config->lpBinaryPathName == nullptr) return std::nullopt;

    std::string path = executable_of_command(narrow(config->lpBinaryPathName));
    if (path.empty()) return std::nullopt;
    return path;
}

}  // namespace scm

// ---------------------------------------------------------------- processes

namespace process {

std::optional<ProcessIdentity> identity(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
    std::wstring image(32768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    if (!::QueryFullProcessImageNameW(process, 0, image.data(), &size)) return std::nullopt;
    image.resize(std::min<std::size_t>(size, image.size()));
    if (const auto nul = image.find(L'\0'); nul != std::wstring::npos) image.resize(nul);
    return ProcessIdentity{
        (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime,
        narrow(image)};
}

namespace {

// A process opened for query, with its identity, while it still runs. The handle stays
// open for as long as the caller looks at the identity.
struct RunningProcess {
    Handle handle;
    ProcessIdentity id;
};

std::optional<RunningProcess> open_running(std::uint32_t pid) {
    Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h) return std::nullopt;
    auto id = identity(h.get());
    if (!id || !still_running(h.get())) return std::nullopt;
    return RunningProcess{std::move(h), std::move(*id)};
}

// Whether the identity is that of the recorded process: same creation time, same
// executable.
bool is_recorded(const ProcessIdentity& id, const ProcessRecord& record) {
    return id.creation_time == record.creation_time &&
           path::canonical_eq(record.image_path, id.image_path);
}

}  // namespace

std::optional<std::uint64_t> open(std::uint32_t pid) {
    // An ended process whose object is still open keeps its creation time and image;
    // callers that care whether it runs ask that separately.
    Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h) return std::nullopt;
    const auto id = identity(h.get());
    if (!id) return std::nullopt;
    return id->creation_time;
}

bool is_alive(const ProcessRecord& record) {
    const auto running = open_running(record.pid);
    return running && is_recorded(running->id, record);
}

KillOutcome terminate(const ProcessRecord& record, std::chrono::milliseconds wait) {
    Handle h(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE,
                           FALSE, record.pid));
    if (!h) {
        const DWORD open_error = ::GetLastError();
        Handle query(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, record.pid));
        DWORD code = 0;
        if (query && ::GetExitCodeProcess(query.get(), &code) && code == STILL_ACTIVE) {
            // It lives, but this program may not end it.
            return KillOutcome::failed(open_error);
        }
        return KillOutcome::gone();
    }
    // An ended process whose object some handle keeps open has nothing left to end.
    if (::WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0) return KillOutcome::gone();
    const auto id = identity(h.get());
    if (!id || !is_recorded(*id, record)) return KillOutcome::not_ours();
    if (!::TerminateProcess(h.get(), 1)) return KillOutcome::failed(::GetLastError());
    ::WaitForSingleObject(h.get(), clamp_ms(wait));
    return KillOutcome::killed();
}

}  // namespace process

// ---------------------------------------------------------------- paths

namespace path {
namespace {

// The file system's own path of an existing file or folder ("\\?\C:\...").
std::optional<std::wstring> resolve(const std::wstring& path) {
    if (path.empty() || path.find(L'\0') != std::wstring::npos) return std::nullopt;
    FileHandle file(::CreateFileW(path.c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return std::nullopt;
    std::wstring out(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            ::GetFinalPathNameByHandleW(file.get(), out.data(), static_cast<DWORD>(out.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return std::nullopt;
        if (n < out.size()) {
            out.resize(n);
            return out;
        }
        out.resize(n);  // n is the size needed, terminating NUL included
    }
}

// Full lower-casing: the invariant simple mapping, plus the one unconditional
// expansion of Unicode's special casing (U+0130 becomes "i" and U+0307).
std::wstring lower(std::wstring_view text) {
    std::wstring in;
    in.reserve(text.size());
    for (wchar_t c : text) {
        if (c == L'\u0130') {
            in += L'i';
            in += L'\u0307';
        } else {
            in += c;
        }
    }
    if (in.empty()) return in;
    std::wstring out(in.size(), L'\0');
    const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in.data(),
                                  static_cast<int>(in.size()), out.data(),
                                  static_cast<int>(out.size()), nullptr, nullptr, 0);
    if (n <= 0) return in;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

std::string canonical_form(std::string_view path) {
    std::wstring wide = widen(path);
    if (auto resolved = resolve(wide)) wide = std::move(*resolved);
    // Text with unpaired surrogates replaced, then back for the lower-casing.
    wide = widen(narrow(wide));
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    wide = lower(wide);
    std::wstring_view rest = wide;
    if (rest.starts_with(L"\\\\?\\")) rest.remove_prefix(4);

    std::vector<std::wstring_view> parts;
    while (!rest.empty()) {
        const auto sep = rest.find(L'\\');
        const std::wstring_view part = rest.substr(0, sep);
        rest = sep == std::wstring_view::npos ? std::wstring_view{} : rest.substr(sep + 1);
        if (part.empty() || part == L".") continue;
        if (part == L"..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::wstring joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined += L'\\';
        joined += parts[i];
    }
    return narrow(joined);
}

bool canonical_eq(std::string_view a, std::string_view b) {
    return canonical_form(a) == canonical_form(b);
}

}  // namespace path

// ---------------------------------------------------------------- short commands

std::string short_duration(std::chrono::milliseconds d) {
    const long long ms = d.count();
    if (ms == 0) return "0ns";
    if (ms < 1000) return fmt::format("{}ms", ms);
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    std::string frac = fmt::format("{:03}", ms % 1000);
    while (frac.back() == '0') frac.pop_back();
    return fmt::format("{}.{}s", ms / 1000, frac);
}

namespace {

// The full path of the program to start, or why there is none.
std::expected<std::wstring, std::string> program_path(std::string_view program) {
    const std::wstring wide = widen(program);
    if (wide.empty() || wide.find(L'\0') != std::wstring::npos)
        return std::unexpected(std::string("程序名为空或含有 NUL 字符"));
    if (wide.find_first_of(L"\\/:") == std::wstring::npos) {
        // A system program: <system folder>\<name>[.exe], never the search path.
        wchar_t dir[MAX_PATH + 1];
        const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH + 1);
        if (n == 0 || n > MAX_PATH) return std::unexpected(Win32Error::last().describe());
        std::wstring full(dir, n);
        full += L'\\';
        full += wide;
        if (wide.find(L'.') == std::wstring::npos) full += L".exe";
        return full;
    }
    if (!std::filesystem::path(wide).is_absolute())
        return std::unexpected(std::string("程序必须是系统程序名或绝对路径"));
    if (wide.find(L'"') != std::wstring::npos)
        return std::unexpected(std::string("程序路径含有引号"));
    return wide;
}

std::string exit_status_text(DWORD code) {
    if (code & 0x80000000u) return fmt::format("exit code: {:#x}", code);
    return fmt::format("exit code: {}", code);
}

// Handles a child gets: made inheritable only for the child's start.
Handle inheritable_duplicate(HANDLE h) {
    HANDLE dup = nullptr;
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return Handle();
    if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE,
                           DUPLICATE_SAME_ACCESS))
        return Handle();
    return Handle(dup);
}

}  // namespace

std::expected<std::string, std::string> run_with_timeout(std::string_view program,
                                                         std::span<const std::string> args,
                                                         std::chrono::milliseconds limit) {
    const auto start_failed = [&](const std::string& why) {
        return std::unexpected(fmt::format("执行 {} 失败：{}", program, why));
    };
    const auto exe = program_path(program);
    if (!exe) return start_failed(exe.error());

    std::wstring command_line = L"\"" + *exe + L"\"";
    for (const std::string& arg : args) {
        const std::wstring warg = widen(arg);
        if (warg.find(L'\0') != std::wstring::npos) return start_failed("参数含有 NUL 字符");
        command_line += L' ';
        command_line += quote_argument(warg);
    }

    // Standard output: a pipe whose write end only the child inherits.
    HANDLE read_raw = nullptr, write_raw = nullptr;
    if (!::CreatePipe(&read_raw, &write_raw, nullptr, 0))
        return start_failed(Win32Error::last().describe());
    Handle out_read(read_raw);
    Handle out_write(write_raw);
    if (!::SetHandleInformation(out_write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        return start_failed(Win32Error::last().describe());
    FileHandle null_device = zorl::base::open_null_device(GENERIC_WRITE);
    if (!null_device) return start_failed(Win32Error::last().describe());
    Handle in = inheritable_duplicate(::GetStdHandle(STD_INPUT_HANDLE));

    auto started = zorl::base::start_process(
        *exe, std::move(command_line), 0,
        {.input = in.get(), .output = out_write.get(), .error = null_device.get()});
    if (!started) return start_failed(started.error().describe());
    Handle child = std::move(started->process);
    started->thread.reset();
    // Our copies of the child's ends: the output pipe must end when the child does.
    out_write.reset();
    null_device.reset();
    in.reset();

    // The reader drains the pipe so that a full pipe never stalls the child. The read end
    // stays owned here, so it is closed on every path, also when the thread cannot start.
    struct Reader {
        std::mutex mutex;
        std::condition_variable ended_cv;
        bool ended = false;
        std::atomic<DWORD> thread_id{0};
        std::atomic<bool> stop{false};
        std::string output;
    };
    auto state = std::make_shared<Reader>();
    std::thread reader;
    try {
        reader = std::thread([state, pipe = out_read.get()] {
            state->thread_id = ::GetCurrentThreadId();
            std::vector<char> buf(65536);
            DWORD n = 0;
            while (!state->stop &&
                   ::ReadFile(pipe, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) && n > 0)
                state->output.append(buf.data(), n);
            const std::scoped_lock lock(state->mutex);
            state->ended = true;
            state->ended_cv.notify_all();
        });
    } catch (const std::exception& e) {
        ::TerminateProcess(child.get(), 1);
        ::WaitForSingleObject(child.get(), INFINITE);
        return start_failed(e.what());
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The output ends when every holder of the pipe's write end is gone; a grandchild that
    // inherited it may outlive the child. The wait for the reader ends at the time limit
    // (or shortly after the child was killed there): then its read is cancelled and the
    // output read so far is kept.
    const auto collect = [&] {
        const auto until = std::max(deadline, std::chrono::steady_clock::now() + 200ms);
        std::unique_lock lock(state->mutex);
        if (!state->ended_cv.wait_until(lock, until, [&] { return state->ended; })) {
            state->stop = true;
            while (!state->ended) {
                lock.unlock();
                if (const DWORD id = state->thread_id) {
                    Handle thread(::OpenThread(THREAD_TERMINATE, FALSE, id));
                    if (thread) ::CancelSynchronousIo(thread.get());
                }
                lock.lock();
                state->ended_cv.wait_for(lock, 20ms, [&] { return state->ended; });
            }
        }
        lock.unlock();
        reader.join();
        out_read.reset();
        return std::move(state->output);
    };
    const auto kill_and_collect = [&] {
        ::TerminateProcess(child.get(), 1);
        ::WaitForSingleObject(child.get(), INFINITE);
        (void)collect();
    };

    for (;;) {
        const DWORD waited = ::WaitForSingleObject(child.get(), 0);
        if (waited == WAIT_OBJECT_0) {
            DWORD code = 0;
            if (!::GetExitCodeProcess(child.get(), &code)) {
                const Win32Error err = Win32Error::last();
                kill_and_collect();
                return std::unexpected(fmt::format("等待 {} 失败：{}", program, err.describe()));
            }
            const std::string output = collect();
            if (code == 0) return zorl::base::sanitize_utf8(output);
            return std::unexpected(fmt::format("{} 返回 {}", program, exit_status_text(code)));
        }
        if (waited != WAIT_TIMEOUT) {
            const Win32Error err = Win32Error::last();
            kill_and_collect();
            return std::unexpected(fmt::format("等待 {} 失败：{}", program, err.describe()));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill_and_collect();
            return std::unexpected(
                fmt::format("{} 超时（{}）已终止", program, short_duration(limit)));
        }
        ::Sleep(20);
    }
}

}  // namespace zorl_tun
