/*
 * Connects the guard to the Windows proxy settings. Reading, restoring and decoding a backup are
 * passed on to the shared system-proxy object; the endpoint comparison and the switch-off are done
 * here, on the same settings location.
 */
#include "src/proxy/guard/guard_backend.hpp"

#include <windows.h>

#include <fmt/format.h>

#include "base/win.hpp"

namespace zorl_cli_proxy_guard {

namespace proxy = zorl_cli::proxy;

std::expected<std::optional<std::string>, std::string> WindowsGuardBackend::read_current() const {
    return proxy_.read_current_proxy();
}

std::expected<bool, std::string> WindowsGuardBackend::endpoint_in_use(
    std::string_view endpoint) const {
    auto current = read_current();
    if (!current) return std::unexpected(current.error());
    return current->has_value() && **current == endpoint;
}

std::expected<void, std::string> WindowsGuardBackend::restore(const nlohmann::json& payload) const {
    return proxy_.restore_system_proxy(payload);
}

std::optional<std::string> WindowsGuardBackend::backup_server(const nlohmann::json& payload) const {
    return proxy_.backup_server(payload);
}

std::expected<void, std::string> WindowsGuardBackend::switch_off() const {
    auto key = proxy::open_internet_settings(where_);
    if (!key) return std::unexpected(key.error());
    const DWORD off = 0;
    if (const LSTATUS s = ::RegSetValueExW(key->get(), L"ProxyEnable", 0, REG_DWORD,
                                           reinterpret_cast<const BYTE*>(&off), sizeof off);
        s != ERROR_SUCCESS)
        return std::unexpected(fmt::format(
            "写 ProxyEnable 失败：{}", zorl::base::Win32Error{static_cast<DWORD>(s)}.describe()));
    // Running programs may keep using the old settings until told, so this follows the successful
    // write. An empty notify skips it.
    if (where_.notify) {
        where_.notify(proxy::kOptionSettingsChanged);
        where_.notify(proxy::kOptionRefresh);
    }
    return {};
}

}  // namespace zorl_cli_proxy_guard
