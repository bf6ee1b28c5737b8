// The client's preferences in settings.json, and where to find the sing-box executable.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/json_record.hpp"
#include "base/win_error.hpp"
#include "src/core/error.hpp"
#include "src/core/store_file.hpp"

namespace zorl_cli {

// The content of settings.json.
struct AppSettings {
    // Connect the active profile by itself after start-up.
    bool auto_connect = false;

    bool operator==(const AppSettings&) const = default;
};

// An object; a missing `auto_connect` reads as false, other members are skipped.
inline auto json_record(zorl::base::json::Tag<AppSettings>) {
    namespace json = zorl::base::json;
    return json::record<AppSettings>(
        "struct AppSettings",
        json::field("auto_connect", &AppSettings::auto_connect).or_default(false));
}

// The settings file's reading and writing, beside the store's other shared file operations.
namespace store {

// Why settings.json could not be read.
using SettingsReadError = RecordReadError;

// None when the file does not exist; the parsed settings otherwise.
std::expected<std::optional<AppSettings>, SettingsReadError> read_settings(
    const std::filesystem::path& path);

// Replaces the file through store::write_atomic with the settings as indented JSON.
std::expected<void, zorl::base::Win32Error> write_settings(const std::filesystem::path& path,
                                                           const AppSettings& settings);

}  // namespace store

namespace app_settings {

// settings.json of the data folder and the value last read or saved. Any thread may use it.
class SettingsStore {
  public:
    SettingsStore(std::filesystem::path path, AppSettings value)
        : path_(std::move(path)), value_(value) {}
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    const std::filesystem::path& path() const { return path_; }
    AppSettings value() const;
    // Saves first and changes the value in memory only when the file was written.
    std::expected<void, AppError> set_auto_connect(bool value);

  private:
    const std::filesystem::path path_;
    mutable std::mutex mutex_;
    AppSettings value_;
};

// Reads `data_folder`\settings.json. Never fails: a missing file gives the defaults; a file
// that cannot be read or breaks the reading rules gives the defaults and a warning in the log.
SettingsStore load(const std::filesystem::path& data_folder);

// The current value of `auto_connect`.
bool auto_connect(const SettingsStore& store);

// Saves `auto_connect` = value. On failure the value in memory is unchanged and the error is
// INTERNAL "设置保存失败：{system text}".
std::expected<void, AppError> set_auto_connect(SettingsStore& store, bool value);

// The sing-box executable for a configuration check: `packaged` when it is a file, else the
// file named by ZORL_CLI_SING_BOX (read at every call), else `base`\bin\sing-box.exe; none
// when no candidate is a file.
std::optional<std::filesystem::path> kernel_path(const std::filesystem::path& packaged,
                                                 const std::filesystem::path& base);

}  // namespace app_settings

}  // namespace zorl_cli
