// Autostart at logon: one value under the user's Run key that names this executable.
#pragma once

#include <windows.h>

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorl_cli::autostart {

// The Run value this client owns and how to find the running executable. The default is
// HKCU\Software\Microsoft\Windows\CurrentVersion\Run, the value named by the application
// identifier, and the path of this process's executable.
struct RunEntry {
    HKEY root = HKEY_CURRENT_USER;
    std::wstring key_path;
    std::wstring value_name;
    // The full path of the running executable, or the system's error text.
    std::function<std::expected<std::wstring, std::string>()> executable_path;
};

RunEntry default_entry();

// The data of the Run value as text; none when the key cannot be opened, or the value is
// missing or not text.
std::optional<std::string> read_run_value(const RunEntry& entry = default_entry());

// True when the value exists and is exactly the quoted path of the running executable, or
// when it exists and that path cannot be determined.
bool is_enabled(const RunEntry& entry = default_entry());

// Writes (true) or deletes (false) the value. The error is one of "打不开启动项注册表：{}",
// "定位应用可执行文件失败：{}", "写不了启动项：{}", "删不掉启动项：{}" with the system's text.
std::expected<void, std::string> set_enabled(bool enabled, const RunEntry& entry = default_entry());

// At start: an existing value that names anything but the quoted path of the running
// executable is re-pointed at it (and a line is logged). An absent value is left absent.
// Every failure is swallowed.
void sync_at_start(const RunEntry& entry = default_entry());

// Whether this process was started as a login item: ZORL_CLI_AUTOSTART is exactly "1",
// or an argument after the program path is exactly "--autostart".
bool launched_by_login_item();
// The same decision from the variable's value (none when unset) and the full argument list
// (the program path first).
bool launched_by_login_item(std::optional<std::wstring_view> variable,
                            std::span<const std::wstring> arguments);

}  // namespace zorl_cli::autostart
