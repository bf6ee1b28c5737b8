// The per-user Windows proxy settings: the only code that reads or writes them.
//
// `SystemProxyBackend` is the table of operations the lease code uses; `WindowsSystemProxy`
// is its implementor over the registry key HKCU\...\Internet Settings. Every change that
// succeeds is announced to running programs through WinINet. The registry routines below
// the table are shared with the proxy guard and the service's installer.
#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.hpp"
#include "base/registry.hpp"

namespace zorl_cli::proxy {

// The user's own proxy settings as they were before the client set its proxy; an absent
// field is a value that did not exist.
struct WinPayload {
    std::optional<std::uint32_t> proxy_enable;
    std::optional<std::string> proxy_server;
    std::optional<std::string> auto_config_url;

    bool operator==(const WinPayload&) const = default;
};

inline auto json_record(zorl::base::json::Tag<WinPayload>) {
    namespace json = zorl::base::json;
    return json::record<WinPayload>("struct WinPayload",
                                    json::field("proxy_enable", &WinPayload::proxy_enable),
                                    json::field("proxy_server", &WinPayload::proxy_server),
                                    json::field("auto_config_url", &WinPayload::auto_config_url))
        .with_array_form();
}

// The payload as a JSON object with all three keys (null for an absent field).
nlohmann::json payload_to_json(const WinPayload& payload);
// An object (keys missing or null are absent, others ignored) or an array of the three
// values in field order; anything else fails with the JSON reader's text.
std::expected<WinPayload, std::string> payload_from_json(const nlohmann::json& value);

// A port as an unsigned 16-bit decimal: an optional leading "+", then digits only.
std::optional<std::uint16_t> parse_port(std::string_view text);

// True when a ProxyServer text is exactly "127.0.0.1:" and a port of the client's own
// mixed-port range (17890 to 17899).
bool is_own_endpoint(std::string_view server);

// WinINet options sent after a change: INTERNET_OPTION_SETTINGS_CHANGED, then
// INTERNET_OPTION_REFRESH.
inline constexpr DWORD kOptionSettingsChanged = 39;
inline constexpr DWORD kOptionRefresh = 37;

// Sends one WinINet option (no handle, no buffer); the result is ignored.
using SettingsNotifier = std::function<void(DWORD option)>;
void notify_wininet(DWORD option);

// Where the settings live and how a change is announced.
struct InternetSettings {
    HKEY root = HKEY_CURRENT_USER;
    std::wstring key_path = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    SettingsNotifier notify = notify_wininet;
};

// Opens the key with KEY_READ | KEY_WRITE; it is never created.
// Error: "打开 Internet Settings 失败：{}".
std::expected<zorl::base::registry::RegKey, std::string> open_internet_settings(
    const InternetSettings& where = {});

// Writes a present text as REG_SZ ("还原 {} 失败：{}" on failure) or deletes the value
// (every failure of the deletion ignored).
std::expected<void, std::string> set_or_delete_value(HKEY key, std::string_view name,
                                                     const std::optional<std::string>& text);

// The value as text, none when it does not exist, or "读 {} 失败：{}".
std::expected<std::optional<std::string>, std::string> read_optional_string(HKEY key,
                                                                            std::string_view name);

class SystemProxyBackend {
  public:
    virtual ~SystemProxyBackend() = default;

    // The current settings as a WinPayload JSON object.
    virtual std::expected<nlohmann::json, std::string> snapshot() const = 0;
    // Points the settings at 127.0.0.1:port and removes an automatic configuration script.
    virtual std::expected<void, std::string> set(std::uint16_t port) const = 0;
    // Puts back the settings of a payload.
    virtual std::expected<void, std::string> restore_system_proxy(
        const nlohmann::json& payload) const = 0;
    // The proxy in force (ProxyEnable non-zero and a non-empty ProxyServer), untrimmed.
    virtual std::expected<std::optional<std::string>, std::string> read_current_proxy() const = 0;
    // The proxy in force as a list of zero or one entries.
    virtual std::expected<std::vector<std::string>, std::string> current_servers() const;
    // The proxy that a payload had in force; none for anything unreadable.
    virtual std::optional<std::string> backup_server(const nlohmann::json& payload) const;
    // Turns off a proxy that points at the client's own port range; the count cleared (0 or 1).
    virtual std::expected<std::uint32_t, std::string> clear_orphaned_proxy() const = 0;
};

class WindowsSystemProxy final : public SystemProxyBackend {
  public:
    explicit WindowsSystemProxy(InternetSettings where = {}) : where_(std::move(where)) {}

    std::expected<nlohmann::json, std::string> snapshot() const override;
    std::expected<void, std::string> set(std::uint16_t port) const override;
    std::expected<void, std::string> restore_system_proxy(
        const nlohmann::json& payload) const override;
    std::expected<std::optional<std::string>, std::string> read_current_proxy() const override;
    std::expected<std::uint32_t, std::string> clear_orphaned_proxy() const override;

  private:
    void notify() const;

    InternetSettings where_;
};

}  // namespace zorl_cli::proxy
