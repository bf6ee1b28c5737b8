/*
 * Runs the pipe server either under the service manager or in the foreground, and answers the rest
 * of the command line with texts and exit codes. run chooses by the first argument; both ways then
 * check the data folders, open the log, fix the DLL search and working folder, build one
 * TunServer, reap a leftover kernel, serve the pipe and stop the tunnel. The log comes after the
 * folder check because it lives in the data folder. The control handler runs on another thread
 * than service_main and reaches it through the pipe server's stop flag and listening pipe.
 */
#include "src/service/service_main.hpp"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/text.hpp"
#include "base/win.hpp"
#include "src/service/acl.hpp"
#include "src/service/paths.hpp"
#include "src/service/pipe_server.hpp"
#include "src/service/tun_server.hpp"
#include "zorl-tun/identity.hpp"

namespace zorl_service::service {

using zorl::base::path_to_utf8;

namespace {

// The last reported state and the status handle, shared with the control handler.
std::atomic<DWORD> current_state{SERVICE_STOPPED};
std::atomic<SERVICE_STATUS_HANDLE> status_handle{nullptr};

// One shared set of options, built on first use. data_dirs_ready reads its descriptor and both
// ways of running copy it into their TunServer, so use_server_options has to be called before them
// to take effect.
TunServerOptions& server_options() {
    static TunServerOptions options;
    return options;
}

// Stores the state before looking at the handle, so that an interrogation can repeat it later.
// While no handle is registered nothing is sent. specific_exit counts only when win32_exit is
// ERROR_SERVICE_SPECIFIC_ERROR, and wait_hint is in milliseconds.
void report(DWORD state, DWORD win32_exit = NO_ERROR, DWORD specific_exit = 0,
            DWORD wait_hint = 0) {
    current_state.exchange(state);
    const SERVICE_STATUS_HANDLE handle = status_handle.load();
    if (!handle) return;
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    // Stop and shutdown are accepted only while running, so the handler gets neither before
    // service_main has reported SERVICE_RUNNING, nor a second one while the service is already
    // stopping.
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = win32_exit;
    status.dwServiceSpecificExitCode = specific_exit;
    status.dwCheckPoint = 0;
    status.dwWaitHint = wait_hint;
    ::SetServiceStatus(handle, &status);
}

void print(std::FILE* to, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), to);
    std::fflush(to);
}

// Makes sure the protected data folders are in place; the two lines on standard error
// when they are not.
bool data_dirs_ready(const char* refusal_suffix) {
    const auto data_dir = paths::data_dir();
    if (auto ready = acl::ensure_data_dirs(data_dir, server_options().read_descriptor); !ready) {
        print(stderr, fmt::format("数据目录权限不合规：{}\n", ready.error()));
        print(stderr, fmt::format("{} 必须只允许 SYSTEM/Administrators 写{}\n",
                                  path_to_utf8(data_dir), refusal_suffix));
        return false;
    }
    return true;
}

}  // namespace

void use_server_options(TunServerOptions options) { server_options() = std::move(options); }

std::string display_name() {
    if (const auto exe = zorl::base::current_exe_path()) return path_to_utf8(exe->filename());
    return std::string(zorl_tun::identity::service_name());
}

std::string usage(const std::string& name) {
    // The padding lines up the two descriptions: " --console" takes 10 characters, and 10 + 16
    // equals the 26 spaces after the bare name, however long the name is.
    return fmt::format(
        "{0} — Zorl Windows 特权服务\n\n用法：\n{0}{1}由 SCM 启动（LocalSystem）\n"
        "{0} --console{2}前台运行，开发/验证用\n{0} --help\n",
        name, std::string(26, ' '), std::string(16, ' '));
}

void harden_dll_search(svclog::ServiceLog& log) {
    // The system folder only, as the program's entry set it: the service loads nothing from
    // its own folder, and in console mode that folder may be anyone's.
    zorl::base::restrict_dll_search();
    const auto install_dir = paths::install_dir();
    const auto exe = zorl::base::current_exe_path();
    if (exe)
        svclog::info(log, fmt::format("服务镜像 {}（位于安装目录：{}）", path_to_utf8(*exe),
                                      paths::is_within(install_dir, *exe) ? "true" : "false"));
    std::filesystem::path folder = L"C:\\Windows\\System32";
    const DWORD attributes = ::GetFileAttributesW(install_dir.c_str());
    // The comparison must come first: INVALID_FILE_ATTRIBUTES has all bits set, so a missing
    // install folder would pass the directory test on its own.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        folder = install_dir;
    else if (exe && exe->has_parent_path())
        folder = exe->parent_path();
    if (!::SetCurrentDirectoryW(folder.c_str()))
        svclog::warn(log, fmt::format("设置工作目录为 {} 失败：{}", path_to_utf8(folder),
                                      zorl::base::Win32Error::last().describe()));
    else
        svclog::info(log, fmt::format("工作目录固定为 {}", path_to_utf8(folder)));
}

DWORD WINAPI service_ctrl_handler(DWORD control, DWORD, LPVOID, LPVOID) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            // Reported before anything else, so the manager knows at once that the stop is under
            // way. The hint of 10 seconds leaves room for the loop below, which takes about 2
            // seconds at most (40 rounds of 50 ms), and for stopping the kernel after it.
            report(SERVICE_STOP_PENDING, NO_ERROR, 0, 10'000);
            pipe_server::stop_requested() = true;
            // The flag is already set here, so a wait that gets cancelled finds it on return. One
            // cancel reaches only the I/O pending at that instant, and the server may be just
            // about to begin a wait; hence the repeats until the listening pipe is null or the
            // rounds run out.
            for (int i = 0; i < 40; ++i) {
                const HANDLE pipe = pipe_server::listening_pipe().load();
                if (!pipe) break;
                ::CancelIoEx(pipe, nullptr);
                ::Sleep(50);
            }
            // SERVICE_STOPPED is left to service_main, which reports it once serve has returned
            // and the tunnel is down.
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            report(current_state.load());
            return NO_ERROR;
        default:
            return NO_ERROR;
    }
}

void WINAPI service_main(DWORD, LPWSTR*) {
    // Cleared before the handler is registered: clearing it later could wipe out a stop that had
    // already arrived.
    pipe_server::stop_requested() = false;
    const std::wstring name = zorl::base::widen(zorl_tun::identity::service_name());
    const SERVICE_STATUS_HANDLE handle =
        ::RegisterServiceCtrlHandlerExW(name.c_str(), service_ctrl_handler, nullptr);
    if (!handle) return;
    status_handle = handle;
    report(SERVICE_START_PENDING, NO_ERROR, 0, 10'000);

    if (!data_dirs_ready("；服务拒绝启动")) {
        report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 1);
        return;
    }
    const auto log = svclog::open(false);
    svclog::info(*log, fmt::format("服务启动，pid={}", ::GetCurrentProcessId()));
    harden_dll_search(*log);
    auto server = std::make_shared<TunServer>(log, server_options());
    // Done before the pipe is served, so no client can have started a new kernel whose
    // configuration and pid record the reaping would delete.
    server::reap_orphan(*server);

    report(SERVICE_RUNNING);
    const auto served = pipe_server::serve(*log, server);
    // Runs however serve ended, and before SERVICE_STOPPED is reported: the process may end soon
    // after that report, and a kernel still running would be left behind.
    server::stop_tun(*server);
    if (served) {
        svclog::info(*log, "服务停止");
        report(SERVICE_STOPPED);
    } else {
        svclog::error(*log, fmt::format("服务无法启动：{}", served.error()));
        svclog::warn(*log, "常见原因：同名管道已被别的进程创建，或安装目录/ACL 不完整");
        report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 1);
    }
}

int run_console() {
    if (!data_dirs_ready("")) return 1;
    const auto log = svclog::open(true);
    harden_dll_search(*log);
    svclog::info(*log, fmt::format("控制台模式启动，pid={}；管道 {}", ::GetCurrentProcessId(),
                                   zorl_tun::identity::pipe_name()));
    auto server = std::make_shared<TunServer>(log, server_options());
    server::reap_orphan(*server);
    // No control handler is registered in this mode, so clearing the flag this late cannot lose a
    // stop from the service manager.
    pipe_server::stop_requested() = false;
    const auto served = pipe_server::serve(*log, server);
    server::stop_tun(*server);
    if (!served) {
        svclog::error(*log, fmt::format("无法启动：{}", served.error()));
        return 1;
    }
    svclog::info(*log, "控制台模式结束");
    return 0;
}

int run(const std::vector<std::wstring>& args, std::FILE* out, std::FILE* err) {
    const std::wstring first = args.empty() ? std::wstring() : args.front();
    if (args.empty() || first == L"--service") {
        const std::wstring name = zorl::base::widen(zorl_tun::identity::service_name());
        // The dispatcher needs a null entry at the end of the table. It returns only after the
        // service has stopped, and name stays alive in this scope for all that time.
        SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(name.c_str()), service_main},
                                        {nullptr, nullptr}};
        if (::StartServiceCtrlDispatcherW(table)) return 0;
        const DWORD code = ::GetLastError();
        // The process was not started by the service manager, typically because someone ran it
        // from a prompt. That counts as wrong usage and gives 2, like an unknown argument; other
        // dispatcher failures give 1.
        if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
            const std::string display = display_name();
            print(err, fmt::format("{} 不是由服务控制管理器启动。\n", display));
            print(err, fmt::format("开发时用 `{} --console`；安装服务见该 APP 的 scripts/windows "
                                   "下的装服务脚本。\n",
                                   display));
            return 2;
        }
        print(err, fmt::format("StartServiceCtrlDispatcherW 失败（Win32 {}）\n", code));
        return 1;
    }
    if (first == L"--console") return run_console();
    if (first == L"-h" || first == L"--help") {
        print(out, usage(display_name()));
        return 0;
    }
    if (first == L"--client") {
        print(err, "release 构建不提供 --client；客户端工具只在 debug 构建可用\n");
        return 2;
    }
    print(err, fmt::format("未知参数：{}\n", zorl::base::narrow(first)));
    print(out, usage(display_name()));
    return 2;
}

}  // namespace zorl_service::service
