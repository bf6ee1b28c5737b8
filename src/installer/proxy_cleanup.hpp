// Switching off a per-user system proxy that points at this machine where nothing listens
// any more (left behind by a client that is being removed).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorl_cli::sysproxy {

enum class ProxyCleanup {
    Cleared,             // the proxy pointed at this machine and was switched off
    NotApplicable,       // ProxyServer missing, empty, unparsable or not only loopback: unchanged
    PortStillListening,  // a loopback port that the proxy names still accepts connections
};

std::string_view to_string(ProxyCleanup outcome);

// Where a loopback proxy entry points: the address to probe and the port.
struct LoopbackTarget {
    bool ipv6 = false;  // ::1, else 127.0.0.1
    std::uint16_t port = 0;
    bool operator==(const LoopbackTarget&) const = default;
};

// The loopback targets of a ProxyServer text: every entry, plain "host:port" or
// "scheme=host:port" separated by ";", must name a port (an optional "+" and decimal digits
// within 16 bits) on a host that is exactly "127.0.0.1", "localhost", "::1" or "[::1]"
// (ASCII case ignored, blanks around parts trimmed). None when the text is empty, when any
// entry cannot be parsed or when any host is something else.
std::optional<std::vector<LoopbackTarget>> loopback_targets(std::string_view proxy_server);

// Whether the ProxyServer text points only at this machine (loopback_targets gives some).
bool is_loopback_proxy(std::string_view proxy_server);

// The three values of the proxy setting; a value that is absent is deleted.
struct ProxyValues {
    std::optional<std::uint32_t> proxy_enable;
    std::optional<std::wstring> proxy_server;
    std::optional<std::wstring> proxy_override;
};

// Writes ProxyEnable, then ProxyServer, then ProxyOverride of the current user's Internet
// Settings (set or deleted), stopping at the first failed write, then tells running programs
// to reload the setting.
std::expected<void, std::string> apply_proxy_values(const ProxyValues& values);

// Time limits of the port probe.
struct ProbeTiming {
    std::chrono::milliseconds connect_limit{300};
    std::chrono::milliseconds pause{500};
};

// Whether something accepts TCP connections at the target: two connections, `pause` apart,
// must both succeed within the limit.
bool port_listening(const LoopbackTarget& target, const ProbeTiming& timing = {});

// Reads the current user's ProxyServer; when it points only at this machine and no port it
// names still listens, sets ProxyEnable to 0 and deletes ProxyServer and ProxyOverride.
std::expected<ProxyCleanup, std::string> clear_loopback_proxy(const ProbeTiming& timing = {});

}  // namespace zorl_cli::sysproxy
