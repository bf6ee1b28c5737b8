/*
 * Decides whether a proxy text names a loopback port of the client and whether something still
 * accepts connections there.
 */
#include "src/proxy/guard/loopback_probe.hpp"

#include <thread>

#include "base/socket.hpp"
#include "src/proxy/port.hpp"
#include "src/proxy/system_proxy.hpp"

namespace zorl_cli_proxy_guard {

bool loopback_listening(std::uint16_t port, const ProbeTiming& timing) {
    namespace socket = zorl::base::socket;
    // A failed first connect answers at once, without the gap.
    if (!socket::connect_loopback(port, timing.connect_limit)) return false;
    // A program that is just closing may accept one connect; it must still accept after the gap.
    std::this_thread::sleep_for(timing.gap);
    return socket::connect_loopback(port, timing.connect_limit);
}

std::optional<std::uint16_t> loopback_endpoint_port(std::string_view server) {
    constexpr std::string_view prefix = "127.0.0.1:";
    if (!server.starts_with(prefix)) return std::nullopt;
    const auto port = zorl_cli::proxy::parse_port(server.substr(prefix.size()));
    if (!port || *port == 0) return std::nullopt;
    return port;
}

bool is_client_port(std::uint16_t port) {
    // Both ends belong to the range.
    return port >= zorl_cli::port::kMixedFirst && port <= zorl_cli::port::kMixedLast;
}

}  // namespace zorl_cli_proxy_guard
