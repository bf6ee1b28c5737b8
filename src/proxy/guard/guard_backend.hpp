// The proxy settings as the guard sees them: four operations over the system-proxy
// routines it shares with the client, so that a pass's decisions can be driven by another
// implementation of the same interface.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/proxy/system_proxy.hpp"

namespace zorl_cli_proxy_guard {

class GuardBackend {
  public:
    virtual ~GuardBackend() = default;

    // The proxy server in force (ProxyEnable on and a non-empty ProxyServer), untrimmed;
    // none when the proxy is off or unset.
    virtual std::expected<std::optional<std::string>, std::string> read_current() const = 0;
    // Whether the proxy in force is exactly `endpoint`, byte for byte.
    virtual std::expected<bool, std::string> endpoint_in_use(std::string_view endpoint) const = 0;
    // Puts back the settings saved in a lease's payload.
    virtual std::expected<void, std::string> restore(const nlohmann::json& payload) const = 0;
    // The server a payload had in force; none for anything else, also an unreadable payload.
    virtual std::optional<std::string> backup_server(const nlohmann::json& payload) const = 0;
    // Turns the proxy off (ProxyEnable 0; ProxyServer and the other values stay as they are);
    // used for a proxy on the client's own port that nobody listens on any more when no
    // readable lease says what to restore.
    virtual std::expected<void, std::string> switch_off() const = 0;
};

// The user's Internet Settings in the registry (another key for tests).
class WindowsGuardBackend final : public GuardBackend {
  public:
    explicit WindowsGuardBackend(zorl_cli::proxy::InternetSettings where = {})
        : where_(std::move(where)), proxy_(where_) {}

    std::expected<std::optional<std::string>, std::string> read_current() const override;
    std::expected<bool, std::string> endpoint_in_use(std::string_view endpoint) const override;
    std::expected<void, std::string> restore(const nlohmann::json& payload) const override;
    std::optional<std::string> backup_server(const nlohmann::json& payload) const override;
    std::expected<void, std::string> switch_off() const override;

  private:
    zorl_cli::proxy::InternetSettings where_;
    zorl_cli::proxy::WindowsSystemProxy proxy_;
};

}  // namespace zorl_cli_proxy_guard
