#include "src/proxy/guard_launch.hpp"

#include <cstdint>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/file_lock.hpp"
#include "base/process.hpp"
#include "base/registry.hpp"
#include "base/win.hpp"
#include "base/win_error.hpp"

namespace zorl_cli::guard {
namespace {

using zorl::base::FileHandle;
using zorl::base::path_to_utf8;
using zorl::base::registry::RegKey;
namespace file_lock = zorl::base::file_lock;
namespace process = zorl::base::process;
using zorl::base::Win32Error;

std::string system_text(DWORD code) { return Win32Error{code}.describe(); }

// Starts `exe` without arguments; it inherits only the null device.
std::expected<void, Win32Error> start_detached(const std::filesystem::path& exe) {
    FileHandle null_device = process::open_null_device(GENERIC_READ | GENERIC_WRITE);
    if (!null_device) return std::unexpected(Win32Error::last());
    // The program path is given on its own; the command line is only the quoted path.
    auto started = process::start(
        exe.wstring(), L"\"" + exe.wstring() + L"\"", kGuardCreationFlags,
        {.input = null_device.get(), .output = null_device.get(), .error = null_device.get()});
    if (!started) return std::unexpected(started.error());
    // The guard lives on its own: the client never waits for it or looks at it again.
    return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> current_executable() {
    auto path = zorl::base::current_exe_path();
    if (!path) return std::unexpected(path.error().describe());
    return *path;
}

std::expected<std::filesystem::path, std::string> locate(const GuardSetup& setup) {
    auto own = setup.own_exe ? setup.own_exe() : current_executable();
    if (!own) return std::unexpected(fmt::format("定位应用可执行文件失败：{}", own.error()));
    // A root ("C:\") or a bare file name has no folder to look in.
    if (!own->has_relative_path() || own->parent_path().empty())
        return std::unexpected(std::string("应用可执行文件没有所在目录"));
    std::filesystem::path guard = own->parent_path() / kGuardExe;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(guard, ec))
        return std::unexpected(fmt::format("找不到随包的代理看门狗：{}", path_to_utf8(guard)));
    return guard;
}

std::expected<void, std::string> launch(const std::filesystem::path& lock_dir,
                                        const GuardSetup& setup) {
    auto probe = file_lock::try_lock_file(lock_dir / kGuardLockFile);
    if (!probe)
        return std::unexpected(fmt::format("检查看门狗单实例锁失败：{}", probe.error().describe()));
    if (std::holds_alternative<file_lock::WouldBlock>(*probe)) return {};  // a guard already runs
    // Free: let go at once so that the guard can take it.
    std::get<file_lock::Locked>(*probe).handle.reset();

    auto exe = locate(setup);
    if (!exe) return std::unexpected(exe.error());
    if (auto started = start_detached(*exe); !started)
        return std::unexpected(fmt::format("启动代理看门狗失败（{}）：{}", path_to_utf8(*exe),
                                           started.error().describe()));
    return {};
}

std::expected<void, std::string> register_run_once(const GuardSetup& setup) {
    auto exe = locate(setup);
    if (!exe) return std::unexpected(exe.error());
    auto key = RegKey::open(setup.run_once_root, setup.run_once_key, KEY_SET_VALUE);
    if (!key) return std::unexpected(fmt::format("打开 RunOnce 失败：{}", key.error().describe()));
    if (const LSTATUS s = zorl::base::registry::set_reg_text(key->get(), std::wstring(kRunOnceValue),
                                                   L"\"" + exe->wstring() + L"\"");
        s != ERROR_SUCCESS)
        return std::unexpected(fmt::format("写 RunOnce 失败：{}", system_text(s)));
    return {};
}

void unregister_run_once(const GuardSetup& setup) {
    const auto key = RegKey::open(setup.run_once_root, setup.run_once_key, KEY_SET_VALUE);
    if (!key) return;
    ::RegDeleteValueW(key->get(), std::wstring(kRunOnceValue).c_str());
}

}  // namespace zorl_cli::guard
