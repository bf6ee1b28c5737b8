#include "zorl-tun/windows/command.hpp"

#include <windows.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/process.hpp"
#include "base/text.hpp"
#include "base/win.hpp"
#include "base/win_error.hpp"

namespace zorl_tun {

using namespace std::chrono_literals;
namespace process = zorl::base::process;
using process::quote_argument;
using zorl::base::FileHandle;
using zorl::base::Handle;
using zorl::base::widen;
using zorl::base::Win32Error;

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
    FileHandle null_device = process::open_null_device(GENERIC_WRITE);
    if (!null_device) return start_failed(Win32Error::last().describe());
    Handle in = inheritable_duplicate(::GetStdHandle(STD_INPUT_HANDLE));

    auto started = process::start(
        *exe, std::move(command_line), 0,
        {.input = in.get(), .output = out_write.get(), .error = null_device.get()});
    if (!started) return start_failed(started.error().describe());
    process::ChildProcess child = std::move(*started);
    child.close_thread();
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
        child.end();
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
        child.end();
        (void)collect();
    };

    for (;;) {
        const DWORD waited = ::WaitForSingleObject(child.handle(), 0);
        if (waited == WAIT_OBJECT_0) {
            DWORD code = 0;
            if (!::GetExitCodeProcess(child.handle(), &code)) {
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
