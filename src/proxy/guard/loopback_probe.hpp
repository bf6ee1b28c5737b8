// Whether a program still listens on a loopback port: the same two-connect probe the
// installer's proxy clean-up uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zorl_cli_proxy_guard {

struct ProbeTiming {
    std::chrono::milliseconds connect_limit{300};  // for each connect
    std::chrono::milliseconds gap{500};            // between the two connects
};

// True when two TCP connects to 127.0.0.1:port, `gap` apart, are both accepted within
// `connect_limit` each.
bool loopback_listening(std::uint16_t port, const ProbeTiming& timing = {});

// The port of a ProxyServer text that is exactly "127.0.0.1:" and a port (an optional "+",
// then decimal digits, 1 to 65535); none for anything else.
std::optional<std::uint16_t> loopback_endpoint_port(std::string_view server);

// Whether `port` is one of the ports the client's own proxy listens on (17890 to 17899).
bool is_client_port(std::uint16_t port);

}  // namespace zorl_cli_proxy_guard
