/*
 * Keeps the client's preferences in memory and on disk, and picks the sing-box executable. load
 * builds the SettingsStore from settings.json in the data folder; after that the store answers
 * from its copy in memory and does not read the file again. A change goes to the file first and
 * then to memory, both under the store's mutex.
 */
#include "src/core/app_settings.hpp"

#include <windows.h>

#include <system_error>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/win.hpp"
#include "src/core/store_file.hpp"

namespace zorl_cli {

namespace fs = std::filesystem;
namespace json = zorl::base::json;
namespace log = zorl::base::log;

namespace store {

std::expected<std::optional<AppSettings>, SettingsReadError> read_settings(const fs::path& path) {
    return read_record<AppSettings>(path);
}

std::expected<void, zorl::base::Win32Error> write_settings(const fs::path& path,
                                                           const AppSettings& settings) {
    return write_record(path, settings);
}

}  // namespace store

namespace app_settings {
namespace {

constexpr std::string_view kLogTarget = "zorl_cli_lib::app_settings";

bool is_file(const fs::path& p) {
    // The error_code overload reports a failed lookup as false instead of throwing, so an
    // unreachable path counts as no file.
    std::error_code ec;
    return !p.empty() && fs::is_regular_file(p, ec);
}

}  // namespace

AppSettings SettingsStore::value() const {
    std::lock_guard lock(mutex_);
    return value_;
}

std::expected<void, AppError> SettingsStore::set_auto_connect(bool value) {
    std::lock_guard lock(mutex_);
    // The change is made on a copy, so a failed write leaves value_ as it was. The lock is held
    // across the write, so two callers cannot save in one order and update memory in the other.
    AppSettings next = value_;
    next.auto_connect = value;
    if (auto written = store::write_settings(path_, next); !written) {
        return std::unexpected(
            AppError::make(codes::internal, "设置保存失败：" + written.error().describe())
                .with_hint("检查应用数据目录的权限后重试。"));
    }
    value_ = next;
    return {};
}

SettingsStore load(const fs::path& data_folder) {
    fs::path path = data_folder / "settings.json";
    AppSettings value;
    auto read = store::read_settings(path);
    if (!read) {
        log::warn(kLogTarget, "设置文件读不了，使用默认值：{}", read.error().text);
    } else if (*read) {
        // The first star opens the expected, the second the optional. A missing file enters
        // neither branch, and value keeps its defaults.
        value = **read;
    }
    // The store has a mutex and deleted copying, so it must be built directly in the caller's
    // storage; returning a named local would not compile.
    return SettingsStore(std::move(path), value);
}

bool auto_connect(const SettingsStore& store) { return store.value().auto_connect; }

std::expected<void, AppError> set_auto_connect(SettingsStore& store, bool value) {
    return store.set_auto_connect(value);
}

std::optional<fs::path> kernel_path(const fs::path& packaged, const fs::path& base) {
    if (is_file(packaged)) return packaged;
    if (auto variable = zorl::base::environment_variable(L"ZORL_CLI_SING_BOX")) {
        const fs::path candidate(*variable);
        if (is_file(candidate)) return candidate;
    }
    fs::path fallback = base / "bin" / "sing-box.exe";
    if (is_file(fallback)) return fallback;
    return std::nullopt;
}

}  // namespace app_settings

}  // namespace zorl_cli
