// Starting the stand-in child program (tests/fixtures/test_child) from tests.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/win.hpp"
#include "tests/support/fixture_path.hpp"

namespace zorl::test {

namespace process = zorl::base::process;

inline std::filesystem::path test_child_path() { return fixture_path(L"test_child.exe"); }

// The command line that starts `exe` with `args`: the program quoted first, then each argument.
inline std::wstring command_line(const std::wstring& exe, const std::vector<std::wstring>& args) {
    std::wstring cmd = L"\"" + exe + L"\"";
    for (const auto& a : args) cmd += L" " + process::quote_argument(a);
    return cmd;
}

// A running test_child (or another fixture program); killed when the object goes away, so a
// test leaves nothing behind.
class Child {
  public:
    explicit Child(const std::vector<std::wstring>& args, bool capture_output = false)
        : Child(test_child_path(), args, capture_output) {}
    Child(const std::filesystem::path& program, const std::vector<std::wstring>& args,
          bool capture_output) {
        const std::wstring exe = program.wstring();
        std::wstring cmd = command_line(exe, args);
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        zorl::base::Handle write_end;
        if (capture_output) {
            SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
            HANDLE r = nullptr, w = nullptr;
            if (!::CreatePipe(&r, &w, &sa, 0)) return;
            ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
            output_.reset(r);
            write_end.reset(w);
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdOutput = w;
            si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
            si.hStdInput = nullptr;
        }
        PROCESS_INFORMATION pi{};
        // Once more after ERROR_INTERNAL_ERROR, as process::start does: under wine a child
        // that ended before any of its code ran fails its start that way.
        BOOL created = FALSE;
        for (int attempt = 1; attempt <= 2 && !created; ++attempt) {
            created = ::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, capture_output, 0,
                                       nullptr, nullptr, &si, &pi);
            if (!created && ::GetLastError() != ERROR_INTERNAL_ERROR) break;
        }
        if (!created) {
            ADD_FAILURE() << "could not start " << zorl::base::path_to_utf8(program) << ": Win32 "
                          << ::GetLastError();
            return;
        }
        process_ = process::ChildProcess(zorl::base::Handle(pi.hProcess), zorl::base::Handle(),
                                         pi.dwProcessId);
        ::CloseHandle(pi.hThread);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { kill(); }

    bool started() const { return process_.valid(); }
    HANDLE handle() const { return process_.handle(); }
    std::uint32_t pid() const { return process_.pid(); }

    bool running() const { return process_.running(); }
    // Whether it ended within `ms`.
    bool ends_within(DWORD ms) const { return process_.wait(std::chrono::milliseconds(ms)); }
    DWORD exit_code() const {
        DWORD code = 0;
        ::GetExitCodeProcess(process_.handle(), &code);
        return code;
    }
    void kill() {
        if (running()) process_.end(std::chrono::milliseconds(0), std::chrono::seconds(5));
    }
    void close() { process_.reset(); }

    // One line of its standard output (without the line break), or "" at its end.
    std::string read_line() {
        std::string line;
        char c = 0;
        DWORD n = 0;
        while (::ReadFile(output_.get(), &c, 1, &n, nullptr) && n == 1 && c != '\n') line += c;
        return line;
    }

    process::ProcessRecord record() const {
        auto id = process::identity(process_.handle());
        return {pid(), id ? id->creation_time : 0, id ? id->image_path : std::string()};
    }

  private:
    process::ChildProcess process_;
    zorl::base::Handle output_;
};

// The running processes this test program started (and that still run). A process id is
// reused once its process has gone, so a process whose recorded parent id is ours but that
// was created before this program is the child of an earlier owner of the id, and a child
// that has ended may still be listed for a moment: neither is counted.
inline int live_children() {
    const auto listed = process::running();
    if (!listed) return -1;
    const auto self = process::identity(::GetCurrentProcess());
    if (!self) return -1;
    int count = 0;
    for (const auto& p : *listed) {
        if (p.parent != ::GetCurrentProcessId()) continue;
        zorl::base::Handle h(
            ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, p.pid));
        if (!h || ::WaitForSingleObject(h.get(), 0) != WAIT_TIMEOUT) continue;
        const auto id = process::identity(h.get());
        if (id && id->creation_time >= self->creation_time) ++count;
    }
    return count;
}

// A process opened by id that the test must not leave behind. `program` is the file name of
// the program the test expects under that id: a process ended meanwhile frees its id for
// another one (under wine often another test's program just starting), so a process of any
// other program is not taken, and never ended.
class Opened {
  public:
    Opened(std::uint32_t pid, std::string_view program)
        : h_(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION, FALSE,
                           pid)) {
        const auto id = h_ ? process::identity(h_.get()) : std::nullopt;
        if (!id ||
            !zorl::base::ascii_iequals(
                zorl::base::path_to_utf8(zorl::base::path_from_utf8(id->image_path).filename()),
                program))
            h_.reset();
    }
    ~Opened() {
        if (running())
            process::end_process(h_.get(), std::chrono::milliseconds(0), std::chrono::seconds(5));
    }
    bool valid() const { return h_.valid(); }
    HANDLE get() const { return h_.get(); }
    bool running() const { return h_ && ::WaitForSingleObject(h_.get(), 0) == WAIT_TIMEOUT; }
    bool ends_within(DWORD ms) const {
        return ::WaitForSingleObject(h_.get(), ms) == WAIT_OBJECT_0;
    }

  private:
    zorl::base::Handle h_;
};

}  // namespace zorl::test
