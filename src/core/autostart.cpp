/*
 * Manages one value under a registry key that starts this executable at logon, and tells whether
 * the process was started that way. Reading, writing and comparing all use the same quoted form of
 * the executable's path, so what set_enabled writes is what is_enabled and sync_at_start look for.
 * The RunEntry argument carries the key, the value name and the path lookup, so callers can point
 * every registry operation at another place. No state is kept between calls; the registry is
 * opened afresh each time with just the access the step needs.
 */
#include "src/core/autostart.hpp"

#include <shellapi.h>

#include <cstring>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/registry.hpp"
#include "base/win.hpp"
#include "base/win_error.hpp"
#include "zorl_build_config.hpp"

namespace zorl_cli::autostart {
namespace {

namespace log = zorl::base::log;
using zorl::base::narrow;
using zorl::base::registry::RegKey;
using zorl::base::widen;
using zorl::base::Win32Error;

constexpr std::string_view kLogTarget = "zorl_cli_lib::autostart::windows_impl";

std::string system_text(LSTATUS status) {
    return Win32Error{static_cast<DWORD>(status)}.describe();
}

std::expected<RegKey, LSTATUS> open_key(const RunEntry& entry, REGSAM access) {
    auto key = RegKey::open(entry.root, entry.key_path, access);
    // The wrapper's error code is turned back into an LSTATUS so that opening, writing and
    // deleting report failures in one type.
    if (!key) return std::unexpected(static_cast<LSTATUS>(key.error().code));
    return std::move(*key);
}

// The running executable's path as the system reports it.
std::expected<std::wstring, std::string> current_executable() {
    auto path = zorl::base::current_exe_path();
    if (!path) return std::unexpected(path.error().describe());
    return path->wstring();
}

std::expected<std::wstring, std::string> executable_of(const RunEntry& entry) {
    // An entry filled in by hand may leave executable_path empty; calling an empty std::function
    // would throw, so the process's own path is used then.
    return entry.executable_path ? entry.executable_path() : current_executable();
}

// The Run value's data: a double quote, the path, a double quote; no argument follows.
std::wstring quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

LSTATUS write_value(HKEY key, const RunEntry& entry, const std::wstring& data) {
    return zorl::base::registry::set_reg_text(key, entry.value_name, data);
}

}  // namespace

RunEntry default_entry() {
    return RunEntry{
        .root = HKEY_CURRENT_USER,
        .key_path = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
        .value_name = widen(zorl::build::app_identifier),
        .executable_path = current_executable,
    };
}

std::optional<std::string> read_run_value(const RunEntry& entry) {
    auto key = open_key(entry, KEY_QUERY_VALUE);
    if (!key) return std::nullopt;
    const auto value = zorl::base::registry::query_reg_value(key->get(), entry.value_name);
    if (!value) return std::nullopt;
    if (value->type != REG_SZ && value->type != REG_EXPAND_SZ) return std::nullopt;
    // The stored terminator (or several) is not part of the text.
    return narrow(zorl::base::registry::reg_text(value->data));
}

bool is_enabled(const RunEntry& entry) {
    const auto value = read_run_value(entry);
    if (!value) return false;
    const auto exe = executable_of(entry);
    // Without the own path there is nothing to compare with, so the mere presence of the value
    // counts as enabled.
    if (!exe) return true;
    // Both sides are narrow text and must match exactly, quotes and letter case included:
    // C:\App\a.exe stored without quotes gives false.
    return *value == narrow(quoted(*exe));
}

std::expected<void, std::string> set_enabled(bool enabled, const RunEntry& entry) {
    auto key = open_key(entry, KEY_SET_VALUE);
    if (!key) return std::unexpected("打不开启动项注册表：" + system_text(key.error()));
    if (enabled) {
        const auto exe = executable_of(entry);
        if (!exe) return std::unexpected("定位应用可执行文件失败：" + exe.error());
        const LSTATUS status = write_value(key->get(), entry, quoted(*exe));
        if (status != ERROR_SUCCESS) return std::unexpected("写不了启动项：" + system_text(status));
    } else {
        const LSTATUS status = ::RegDeleteValueW(key->get(), entry.value_name.c_str());
        // Deleting a value that is already absent counts as success, so switching off twice is not
        // an error.
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
            return std::unexpected("删不掉启动项：" + system_text(status));
        }
    }
    return {};
}

void sync_at_start(const RunEntry& entry) {
    const auto value = read_run_value(entry);
    if (!value) return;
    const auto exe = executable_of(entry);
    if (!exe) return;
    const std::wstring expected = quoted(*exe);
    // An entry that already matches ends here, so an ordinary start neither opens the key for
    // writing nor logs.
    if (*value == narrow(expected)) return;
    // read_run_value opened the key for querying and has already released it, so writing needs its
    // own open with KEY_SET_VALUE.
    auto key = open_key(entry, KEY_SET_VALUE);
    if (!key) return;
    if (write_value(key->get(), entry, expected) != ERROR_SUCCESS) return;
    log::info(kLogTarget, "开机自启的启动项已指向新的应用位置");
}

bool launched_by_login_item(std::optional<std::wstring_view> variable,
                            std::span<const std::wstring> arguments) {
    if (variable && *variable == L"1") return true;
    // Index 0 is the program path and is skipped; with an empty list the loop does not run.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == L"--autostart") return true;
    }
    return false;
}

bool launched_by_login_item() {
    const std::optional<std::wstring> variable =
        zorl::base::environment_variable(L"ZORL_CLI_AUTOSTART");

    std::vector<std::wstring> arguments;
    int argc = 0;
    // The array and its strings are one allocation, so the strings are copied before LocalFree
    // releases it. If the call returns null, the list stays empty and the environment variable
    // alone decides.
    if (LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc)) {
        for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
        ::LocalFree(argv);
    }
    // The string views passed here point into variable, which lives until the call has returned.
    return launched_by_login_item(variable, arguments);
}

}  // namespace zorl_cli::autostart
