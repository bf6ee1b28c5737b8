/*
 * Collects what the settings page shows and applies the autostart switch. info gathers its parts
 * from the build constants, the registry, the settings store and the optional tunnel session, and
 * to_json turns the result into an object. Trouble with the helper query becomes a status name, so
 * the other fields are still delivered.
 */
#include "src/core/settings_info.hpp"

#include "base/log.hpp"
#include "zorl-tun/session.hpp"
#include "zorl_build_config.hpp"

namespace zorl_cli {

namespace log = zorl::base::log;

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json SettingsInfo::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = version;
    out["identifier"] = identifier;
    out["autostart"] = autostart;
    out["auto_connect"] = auto_connect;
    out["helper_status"] = helper_status;
    return out;
}

nlohmann::ordered_json AppInfo::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["name"] = name;
    out["version"] = version;
    return out;
}

std::string_view helper_status_name(zorl_tun::HelperStatus status) {
    switch (status) {
        case zorl_tun::HelperStatus::not_registered:
            return "not_registered";
        case zorl_tun::HelperStatus::requires_approval:
            return "requires_approval";
        case zorl_tun::HelperStatus::enabled:
            return "enabled";
        case zorl_tun::HelperStatus::not_found:
            return "not_found";
        case zorl_tun::HelperStatus::unsupported:
            return "unsupported";
    }
    // Reached only by a value outside the listed enumerators. The switch has no default, which
    // lets the compiler warn when a new enumerator lacks a case.
    return "unsupported";
}

namespace settings {

SettingsInfo info(const app_settings::SettingsStore& settings, zorl_tun::TunSession* tun,
                  const autostart::RunEntry& entry) {
    SettingsInfo out;
    // Autostart is looked up in the registry on each call, so a change made outside the client
    // shows up, while auto_connect below comes from the store's memory.
    out.autostart = autostart::is_enabled(entry);
    out.version = zorl::build::version;
    out.identifier = zorl::build::app_identifier;
    out.auto_connect = app_settings::auto_connect(settings);
    // Without a session the helper is reported as not_registered; a session whose query throws
    // gives unsupported.
    zorl_tun::HelperStatus status = zorl_tun::HelperStatus::not_registered;
    if (tun != nullptr) {
        try {
            status = tun->helper_status();
        } catch (...) {
            status = zorl_tun::HelperStatus::unsupported;
        }
    }
    out.helper_status = std::string(helper_status_name(status));
    return out;
}

std::expected<void, AppError> set_autostart(bool enabled, const autostart::RunEntry& entry) {
    // The text from autostart already names the failed step and the system's reason, so it is
    // appended to the message whole. The log line below is written only after success.
    if (auto done = autostart::set_enabled(enabled, entry); !done) {
        return std::unexpected(
            AppError::make(codes::autostart_failed, "没能修改开机自启：" + done.error())
                .with_hint("到「系统设置 › 通用 › 登录项与扩展」里手动调整。"));
    }
    log::info(kLogTarget, "开机自启 -> {}", enabled ? "true" : "false");
    return {};
}

AppInfo app_info() { return AppInfo{"zorl-cli", std::string(zorl::build::version)}; }

}  // namespace settings
}  // namespace zorl_cli
