/*
 * Reads and changes the Internet Settings values that describe the per-user proxy: the on/off
 * number, the server text and the address of a PAC script. snapshot turns them into a JSON
 * payload, set replaces them with a loopback endpoint, and restore_system_proxy writes the payload
 * back. A value that did not exist travels as an empty optional, then as JSON null, and is deleted
 * again on restore. A change that runs to its end finishes with notify, so that running WinINet
 * programs learn of it.
 */
#include "src/proxy/system_proxy.hpp"

#include <wininet.h>

#include <fmt/format.h>

#include "base/registry.hpp"
#include "base/system_api.hpp"
#include "base/text.hpp"
#include "src/proxy/port.hpp"

namespace zorl_cli::proxy {
namespace {

namespace json = zorl::base::json;
using zorl::base::registry::RegKey;
using zorl::base::widen;
using zorl::base::Win32Error;

constexpr std::string_view kProxyEnable = "ProxyEnable";
constexpr std::string_view kProxyServer = "ProxyServer";
constexpr std::string_view kAutoConfigUrl = "AutoConfigURL";

std::string system_text(LSTATUS status) {
    return Win32Error{static_cast<DWORD>(status)}.describe();
}

std::expected<zorl::base::registry::RegValue, LSTATUS> query_value(HKEY key, std::string_view name) {
    return zorl::base::registry::query_reg_value(key, widen(name));
}

// ProxyEnable: REG_DWORD (little-endian) or REG_DWORD_BIG_ENDIAN of exactly four bytes.
std::expected<std::uint32_t, LSTATUS> read_number(HKEY key, std::string_view name) {
    auto v = query_value(key, name);
    if (!v) return std::unexpected(v.error());
    // A wrong type or size gets an error of its own and not "file not found", so snapshot fails on
    // it and does not record the value as absent.
    if (v->type != REG_DWORD && v->type != REG_DWORD_BIG_ENDIAN)
        return std::unexpected(ERROR_BAD_FILE_TYPE);
    if (v->data.size() != 4) return std::unexpected(ERROR_INVALID_DATA);
    const auto* b = v->data.data();
    // The bytes are put together by hand for both orders: 01 00 00 00 as REG_DWORD and 00 00 00 01
    // as REG_DWORD_BIG_ENDIAN both give 1.
    if (v->type == REG_DWORD)
        return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
               std::uint32_t{b[3]} << 24;
    return std::uint32_t{b[3]} | std::uint32_t{b[2]} << 8 | std::uint32_t{b[1]} << 16 |
           std::uint32_t{b[0]} << 24;
}

// REG_SZ, REG_EXPAND_SZ (not expanded) or REG_MULTI_SZ (inner NULs become line feeds);
// unpaired surrogates become U+FFFD and trailing NULs are dropped.
std::expected<std::string, LSTATUS> read_text(HKEY key, std::string_view name) {
    auto v = query_value(key, name);
    if (!v) return std::unexpected(v.error());
    if (v->type != REG_SZ && v->type != REG_EXPAND_SZ && v->type != REG_MULTI_SZ)
        return std::unexpected(ERROR_BAD_FILE_TYPE);
    std::wstring units = zorl::base::registry::reg_text(v->data);
    if (v->type == REG_MULTI_SZ)
        for (auto& c : units)
            if (c == L'\0') c = L'\n';
    return zorl::base::narrow(units);
}

LSTATUS write_number(HKEY key, std::string_view name, std::uint32_t value) {
    const DWORD data = value;
    return ::RegSetValueExW(key, widen(name).c_str(), 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&data), sizeof data);
}

LSTATUS write_text(HKEY key, std::string_view name, std::string_view text) {
    return zorl::base::registry::set_reg_text(key, widen(name), widen(text));
}

LSTATUS delete_value(HKEY key, std::string_view name) {
    return ::RegDeleteValueW(key, widen(name).c_str());
}

}  // namespace

// Null means the value did not exist, which differs from 0 or empty text: on restore, null deletes
// the value, while 0 and "" are written back. The field names must match those the WinPayload
// reader expects in payload_from_json.
nlohmann::json payload_to_json(const WinPayload& payload) {
    nlohmann::json out = nlohmann::json::object();
    out["proxy_enable"] = payload.proxy_enable ? nlohmann::json(*payload.proxy_enable) : nullptr;
    out["proxy_server"] = payload.proxy_server ? nlohmann::json(*payload.proxy_server) : nullptr;
    out["auto_config_url"] =
        payload.auto_config_url ? nlohmann::json(*payload.auto_config_url) : nullptr;
    return out;
}

std::expected<WinPayload, std::string> payload_from_json(const nlohmann::json& value) {
    auto payload = json::from_value<WinPayload>(value);
    if (!payload) return std::unexpected(payload.error().text());
    return *payload;
}

// Accepts one leading plus sign and leading zeros, so "+7890" and "007890" both give 7890. Empty
// text, a lone "+", spaces and other characters give none. Port 0 is let through; callers that
// need a range check it themselves.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so the value never exceeds 655359 and long input cannot
        // overflow 32 bits.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

bool is_own_endpoint(std::string_view server) {
    constexpr std::string_view prefix = "127.0.0.1:";
    if (!server.starts_with(prefix)) return false;
    const auto port = parse_port(server.substr(prefix.size()));
    return port && *port >= port::kMixedFirst && *port <= port::kMixedLast;
}

void notify_wininet(DWORD option) {
    // A null handle addresses the process-wide settings and not one session; the options sent by
    // notify carry no data, hence the empty buffer.
    zorl::base::sys::InternetSetOptionW(nullptr, option, nullptr, 0);
}

std::expected<RegKey, std::string> open_internet_settings(const InternetSettings& where) {
    // Asks for read and write access for every use, so even read_current_proxy fails with an error
    // when the key cannot be opened for writing.
    auto key = RegKey::open(where.root, where.key_path, KEY_READ | KEY_WRITE);
    if (!key)
        return std::unexpected(fmt::format("打开 Internet Settings 失败：{}", key.error().describe()));
    return std::move(*key);
}

std::expected<void, std::string> set_or_delete_value(HKEY key, std::string_view name,
                                                     const std::optional<std::string>& text) {
    if (!text) {
        // The result is not looked at, so a value that is already gone counts as restored.
        delete_value(key, name);
        return {};
    }
    if (const LSTATUS status = write_text(key, name, *text); status != ERROR_SUCCESS)
        return std::unexpected(fmt::format("还原 {} 失败：{}", name, system_text(status)));
    return {};
}

std::expected<std::optional<std::string>, std::string> read_optional_string(HKEY key,
                                                                            std::string_view name) {
    auto text = read_text(key, name);
    if (text) return std::optional<std::string>(std::move(*text));
    // Absent and unreadable are kept apart: the first is a state that restore can reproduce, the
    // second must stop a snapshot.
    if (text.error() == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
    return std::unexpected(fmt::format("读 {} 失败：{}", name, system_text(text.error())));
}

// Wraps the current proxy in a list of one, or an empty list when none is in force.
// restore_from_lease goes through this list to check that the lease's endpoint is gone.
std::expected<std::vector<std::string>, std::string> SystemProxyBackend::current_servers() const {
    auto current = read_current_proxy();
    if (!current) return std::unexpected(current.error());
    if (!*current) return std::vector<std::string>{};
    return std::vector<std::string>{std::move(**current)};
}

std::optional<std::string> SystemProxyBackend::backup_server(const nlohmann::json& payload) const {
    auto p = payload_from_json(payload);
    if (!p) return std::nullopt;
    if (p->proxy_enable == 1u && p->proxy_server && !p->proxy_server->empty())
        return p->proxy_server;
    return std::nullopt;
}

void WindowsSystemProxy::notify() const {
    // The callback may be empty; the registry is then changed without telling anyone.
    if (!where_.notify) return;
    // The order matters: first WinINet is told that the settings changed, then it is asked to read
    // them again.
    where_.notify(kOptionSettingsChanged);
    where_.notify(kOptionRefresh);
}

// Any value that exists but cannot be read fails the whole snapshot. take_lease then stops before
// it has changed anything, so settings that could not be put back exactly are not replaced.
std::expected<nlohmann::json, std::string> WindowsSystemProxy::snapshot() const {
    auto key = open_internet_settings(where_);
    if (!key) return std::unexpected(key.error());
    WinPayload payload;
    if (auto enable = read_number(key->get(), kProxyEnable))
        payload.proxy_enable = *enable;
    else if (enable.error() != ERROR_FILE_NOT_FOUND)
        return std::unexpected(
            fmt::format("读 {} 失败：{}", kProxyEnable, system_text(enable.error())));
    auto server = read_optional_string(key->get(), kProxyServer);
    if (!server) return std::unexpected(server.error());
    payload.proxy_server = std::move(*server);
    auto pac = read_optional_string(key->get(), kAutoConfigUrl);
    if (!pac) return std::unexpected(pac.error());
    payload.auto_config_url = std::move(*pac);
    try {
        return payload_to_json(payload);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("备份系统代理失败：{}", e.what()));
    }
}

// Writes in three steps and can stop after the first or second. It does not undo them itself;
// take_lease does so from the payload it saved beforehand.
std::expected<void, std::string> WindowsSystemProxy::set(std::uint16_t port) const {
    auto key = open_internet_settings(where_);
    if (!key) return std::unexpected(key.error());
    if (const LSTATUS s = write_number(key->get(), kProxyEnable, 1); s != ERROR_SUCCESS)
        return std::unexpected(fmt::format("写 ProxyEnable 失败：{}", system_text(s)));
    if (const LSTATUS s = write_text(key->get(), kProxyServer, fmt::format("127.0.0.1:{}", port));
        s != ERROR_SUCCESS)
        return std::unexpected(fmt::format("写 ProxyServer 失败：{}", system_text(s)));
    // Having no PAC address is the usual case and counts as success. Other failures are returned,
    // because a script left in place would take precedence over the new server.
    if (const LSTATUS s = delete_value(key->get(), kAutoConfigUrl);
        s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND)
        return std::unexpected(
            fmt::format("清 AutoConfigURL 失败（PAC 会盖住我们的代理）：{}", system_text(s)));
    // Sent once, after the last write, so that programs do not pick up a half-written combination.
    notify();
    return {};
}

std::expected<void, std::string> WindowsSystemProxy::restore_system_proxy(
    const nlohmann::json& payload) const {
    // Parsed before the key is opened, so a damaged payload fails without touching a setting.
    auto p = payload_from_json(payload);
    if (!p) return std::unexpected(fmt::format("解析系统代理备份失败：{}", p.error()));
    auto key = open_internet_settings(where_);
    if (!key) return std::unexpected(key.error());
    if (p->proxy_enable) {
        if (const LSTATUS s = write_number(key->get(), kProxyEnable, *p->proxy_enable);
            s != ERROR_SUCCESS)
            return std::unexpected(fmt::format("还原 {} 失败：{}", kProxyEnable, system_text(s)));
    } else {
        delete_value(key->get(), kProxyEnable);
    }
    if (auto r = set_or_delete_value(key->get(), kProxyServer, p->proxy_server); !r) return r;
    if (auto r = set_or_delete_value(key->get(), kAutoConfigUrl, p->auto_config_url); !r) return r;
    notify();
    return {};
}

// Only a failure to open the key is an error. A ProxyEnable or ProxyServer that is absent or
// unreadable, a ProxyEnable of 0 and an empty server all mean no proxy. The PAC address is not
// considered.
std::expected<std::optional<std::string>, std::string> WindowsSystemProxy::read_current_proxy()
    const {
    auto key = open_internet_settings(where_);
    if (!key) return std::unexpected(key.error());
    const auto enable = read_number(key->get(), kProxyEnable);
    if (!enable || *enable == 0) return std::optional<std::string>();
    auto server = read_text(key->get(), kProxyServer);
    if (!server || server->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*server));
}

// The result is a count, 0 or 1, which the caller uses to decide whether to log. The former
// settings are unknown without a lease, so the proxy is switched off and not replaced;
// AutoConfigURL is left as it is.
std::expected<std::uint32_t, std::string> WindowsSystemProxy::clear_orphaned_proxy() const {
    auto key = open_internet_settings(where_);
    if (!key) return std::unexpected(key.error());
    const auto enable = read_number(key->get(), kProxyEnable);
    if (!enable || *enable == 0) return 0u;
    const auto server = read_text(key->get(), kProxyServer);
    if (!is_own_endpoint(server ? std::string_view(*server) : std::string_view())) return 0u;
    write_number(key->get(), kProxyEnable, 0);
    delete_value(key->get(), kProxyServer);
    notify();
    return 1u;
}

}  // namespace zorl_cli::proxy
