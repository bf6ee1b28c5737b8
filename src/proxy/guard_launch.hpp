// The client's side of the proxy guard: finding the guard program next to the client,
// starting it once (detached, without a window) and registering it in the user's RunOnce
// key while a proxy lease exists.
#pragma once

#include <windows.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace zorl_cli::guard {

inline constexpr std::wstring_view kGuardExe = L"zorl-cli-proxy-guard.exe";
inline constexpr std::wstring_view kRunOnceValue = L"zorl-cli-proxy-guard";
// The guard's single-instance lock, in the lock folder given to launch.
inline constexpr std::string_view kGuardLockFile = "proxy-guard.lock";
// DETACHED_PROCESS | CREATE_NO_WINDOW
inline constexpr DWORD kGuardCreationFlags = 0x08000008;

// The client's own executable path, or the system's error text.
std::expected<std::filesystem::path, std::string> current_executable();

// Where the guard is found and where it is registered for the next logon. The default is
// this process's executable and HKCU\Software\Microsoft\Windows\CurrentVersion\RunOnce.
struct GuardSetup {
    std::function<std::expected<std::filesystem::path, std::string>()> own_exe = current_executable;
    HKEY run_once_root = HKEY_CURRENT_USER;
    std::wstring run_once_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
};

// The guard executable beside the client's own executable.
// Errors: "定位应用可执行文件失败：{}", "应用可执行文件没有所在目录", "找不到随包的代理看门狗：{}".
std::expected<std::filesystem::path, std::string> locate(const GuardSetup& setup = {});

// Starts the guard unless one already holds proxy-guard.lock in `lock_dir`.
// Errors: those of locate, "检查看门狗单实例锁失败：{}", "启动代理看门狗失败（{}）：{}".
std::expected<void, std::string> launch(const std::filesystem::path& lock_dir,
                                        const GuardSetup& setup = {});

// Writes the RunOnce value: the guard's full path in double quotes.
// Errors: those of locate, "打开 RunOnce 失败：{}", "写 RunOnce 失败：{}".
std::expected<void, std::string> register_run_once(const GuardSetup& setup = {});

// Deletes the RunOnce value; every failure is ignored.
void unregister_run_once(const GuardSetup& setup = {});

}  // namespace zorl_cli::guard
