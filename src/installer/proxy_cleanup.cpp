/*
 * Switches off the current user's proxy when its text names only loopback ports and none of them
 * answers. clear_loopback_proxy reads ProxyServer from the registry, loopback_targets turns it
 * into addresses to probe, port_listening tries each one, and apply_proxy_values does the writing.
 * Parsing is strict on purpose: one entry that is not understood or not loopback makes the whole
 * text not applicable, and nothing is changed. The registry key and the WinINet notification
 * belong to the current user, so the code has to run as the user whose proxy is meant.
 */
#include "src/installer/proxy_cleanup.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wininet.h>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/text.hpp"
#include "base/registry.hpp"
#include "base/socket.hpp"
#include "base/system_api.hpp"
#include "base/win.hpp"
#include "base/win_error.hpp"

namespace zorl_cli::sysproxy {
namespace {

constexpr wchar_t internet_settings[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::string_view trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // Five characters at most keep the sum at or below 99999, so it cannot overflow before the
    // range check below: "+7890" gives 7890, "70000" passes here and is refused there.
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<LoopbackTarget> parse_entry(std::string_view entry) {
    if (const auto eq = entry.find('='); eq != std::string_view::npos) {
        if (trim(entry.substr(0, eq)).empty()) return std::nullopt;
        entry = trim(entry.substr(eq + 1));
    }
    // The last colon splits host and port, since an IPv6 host has colons of its own: "::1:7890"
    // gives "::1" and 7890. A bare "::1" splits into ":" and "1" and is refused by the host
    // comparison.
    const auto colon = entry.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string host = lower(trim(entry.substr(0, colon)));
    const auto port = parse_port(trim(entry.substr(colon + 1)));
    if (!port) return std::nullopt;
    if (host == "127.0.0.1" || host == "localhost") return LoopbackTarget{false, *port};
    if (host == "::1" || host == "[::1]") return LoopbackTarget{true, *port};
    return std::nullopt;
}

// Registry functions return their error code instead of setting the last error, so the code is
// wrapped here.
std::string reg_error(LSTATUS status) {
    return zorl::base::Win32Error{static_cast<DWORD>(status)}.describe();
}

bool connect_once(const LoopbackTarget& target, std::chrono::milliseconds limit) {
    return zorl::base::socket::connect_loopback(target.port, limit, target.ipv6);
}

}  // namespace

std::string_view to_string(ProxyCleanup outcome) {
    switch (outcome) {
        case ProxyCleanup::Cleared:
            return "Cleared";
        case ProxyCleanup::NotApplicable:
            return "NotApplicable";
        case ProxyCleanup::PortStillListening:
            return "PortStillListening";
    }
    // Reached only by a value outside the enum.
    return "NotApplicable";
}

// A returned list is never empty: each path to the return has parsed at least one entry.
// clear_loopback_proxy relies on this, as an empty list would count as "no port listens".
std::optional<std::vector<LoopbackTarget>> loopback_targets(std::string_view proxy_server) {
    std::vector<LoopbackTarget> targets;
    std::string_view rest = trim(proxy_server);
    if (rest.empty()) return std::nullopt;
    while (true) {
        const auto semi = rest.find(';');
        const std::string_view entry = trim(rest.substr(0, semi));
        // A list may end with ";"; an empty entry elsewhere is malformed.
        if (entry.empty()) {
            if (semi != std::string_view::npos || targets.empty()) return std::nullopt;
        } else {
            auto target = parse_entry(entry);
            if (!target) return std::nullopt;
            if (std::find(targets.begin(), targets.end(), *target) == targets.end())
                targets.push_back(*target);
        }
        if (semi == std::string_view::npos) break;
        rest = rest.substr(semi + 1);
        // Ends the loop after a closing ";", before the blank remainder could be taken for an
        // empty entry.
        if (trim(rest).empty()) break;
    }
    return targets;
}

bool is_loopback_proxy(std::string_view proxy_server) {
    return loopback_targets(proxy_server).has_value();
}

std::expected<void, std::string> apply_proxy_values(const ProxyValues& values) {
    auto opened = zorl::base::registry::RegKey::open(HKEY_CURRENT_USER, internet_settings,
                                                     KEY_READ | KEY_WRITE);
    if (!opened)
        return std::unexpected(
            fmt::format("open Internet Settings: {}", opened.error().describe()));
    zorl::base::registry::RegKey key = std::move(*opened);
    if (values.proxy_enable) {
        const DWORD v = *values.proxy_enable;
        if (const LSTATUS st = ::RegSetValueExW(key.get(), L"ProxyEnable", 0, REG_DWORD,
                                                reinterpret_cast<const BYTE*>(&v), sizeof v);
            st != ERROR_SUCCESS)
            return std::unexpected(fmt::format("restore ProxyEnable: {}", reg_error(st)));
    } else {
        ::RegDeleteValueW(key.get(), L"ProxyEnable");
    }
    const std::pair<const wchar_t*, const std::optional<std::wstring>*> texts[] = {
        {L"ProxyServer", &values.proxy_server}, {L"ProxyOverride", &values.proxy_override}};
    for (const auto& [name, value] : texts) {
        if (*value) {
            if (const LSTATUS st = zorl::base::registry::set_reg_text(key.get(), name, **value);
                st != ERROR_SUCCESS)
                return std::unexpected(
                    fmt::format("restore {}: {}", zorl::base::narrow(name), reg_error(st)));
        } else {
            ::RegDeleteValueW(key.get(), name);
        }
    }
    // The key is closed before programs are told to look. SETTINGS_CHANGED announces the new
    // registry values and REFRESH makes WinINet read them again.
    key.reset();
    zorl::base::sys::InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    zorl::base::sys::InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
    return {};
}

bool port_listening(const LoopbackTarget& target, const ProbeTiming& timing) {
    bool listening = connect_once(target, timing.connect_limit);
    // Only a first success leads to the pause and a second try, so a dead port costs one attempt.
    // With the default timing a live one takes at most about 300 + 500 + 300 ms, and a listener
    // that goes away during the pause counts as gone.
    if (listening) {
        std::this_thread::sleep_for(timing.pause);
        listening = connect_once(target, timing.connect_limit);
    }
    return listening;
}

std::expected<ProxyCleanup, std::string> clear_loopback_proxy(const ProbeTiming& timing) {
    std::string server;
    {
        // Write access is asked for already here, so a key that cannot be changed fails before any
        // probing. A ProxyServer that is missing or not text leaves `server` empty, which ends as
        // NotApplicable.
        auto key = zorl::base::registry::RegKey::open(HKEY_CURRENT_USER, internet_settings,
                                                      KEY_READ | KEY_WRITE);
        if (!key)
            return std::unexpected(
                fmt::format("open Internet Settings: {}", key.error().describe()));
        if (auto v = zorl::base::registry::query_reg_value(key->get(), L"ProxyServer");
            v && (v->type == REG_SZ || v->type == REG_EXPAND_SZ))
            server = zorl::base::narrow(zorl::base::registry::reg_text(v->data));
    }
    const auto targets = loopback_targets(server);
    if (!targets) return ProxyCleanup::NotApplicable;
    // One live port is enough to leave the whole setting alone, even when the other targets are
    // dead.
    for (const auto& target : *targets)
        if (port_listening(target, timing)) return ProxyCleanup::PortStillListening;
    auto cleared = apply_proxy_values(ProxyValues{
        .proxy_enable = 0u, .proxy_server = std::nullopt, .proxy_override = std::nullopt});
    if (!cleared) return std::unexpected(cleared.error());
    return ProxyCleanup::Cleared;
}

}  // namespace zorl_cli::sysproxy
