// What the settings view shows: the version and identifier of the build, the two switches
// (start at logon, connect at start) and the privileged helper's state; the program's name
// and version; and the switch of the start at logon.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/core/app_settings.hpp"
#include "src/core/autostart.hpp"
#include "src/core/error.hpp"
#include "zorl-tun/backend.hpp"

namespace zorl_tun {
class TunSession;
}

namespace zorl_cli {

// The reply of settings_get.
struct SettingsInfo {
    std::string version;
    std::string identifier;
    bool autostart = false;
    bool auto_connect = false;
    std::string helper_status;

    // "version", "identifier", "autostart", "auto_connect", "helper_status", in this order.
    nlohmann::ordered_json to_json() const;
    bool operator==(const SettingsInfo&) const = default;
};

// The reply of app_info.
struct AppInfo {
    std::string name;
    std::string version;

    // "name", "version", in this order.
    nlohmann::ordered_json to_json() const;
    bool operator==(const AppInfo&) const = default;
};

// "not_registered", "requires_approval", "enabled", "not_found", "unsupported".
std::string_view helper_status_name(zorl_tun::HelperStatus status);

namespace settings {

inline constexpr std::string_view kLogTarget = "zorl_cli_lib::settings";

// The record behind settings_get; never fails. The helper's state is asked of `tun` (a
// failed query reads as "unsupported"; no session at all reads as "not_registered").
SettingsInfo info(const app_settings::SettingsStore& settings, zorl_tun::TunSession* tun,
                  const autostart::RunEntry& entry = autostart::default_entry());

// Turns the start at logon on or off and logs "开机自启 -> {}"; AUTOSTART_FAILED
// "没能修改开机自启：{}" with the failed step's text otherwise.
std::expected<void, AppError> set_autostart(
    bool enabled, const autostart::RunEntry& entry = autostart::default_entry());

// The program's name and version as built.
AppInfo app_info();

}  // namespace settings
}  // namespace zorl_cli
