// Free loopback ports for the kernels the client runs itself. Nothing is reserved: each
// operation only proves that a port could be taken at that moment; the kernel binds it later.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "src/core/error.hpp"

namespace zorl_cli::port {

// The mixed-inbound ports of system-proxy mode, tried in order.
inline constexpr std::uint16_t kMixedFirst = 17890;
inline constexpr std::uint16_t kMixedLast = 17899;
// The controller ports: 15000 to 25000, the mixed range excepted.
inline constexpr std::uint16_t kControlFirst = 15000;
inline constexpr std::uint16_t kControlLast = 25000;

// Whether a port is free: a listening TCP socket on 127.0.0.1 and that port can be opened
// (bind, then listen with a backlog of 128); the socket is closed again at once.
bool is_free(std::uint16_t port);

using PortProbe = std::function<bool(std::uint16_t)>;

// The first free port from `first` to `last` (both included), or none; none without a test
// when first is above last.
std::optional<std::uint16_t> pick_mixed(std::uint16_t first, std::uint16_t last);
std::optional<std::uint16_t> pick_mixed(std::uint16_t first, std::uint16_t last,
                                        const PortProbe& probe);

// A free controller port from 15000 to 25000 outside 17890 to 17899, or none. The scan starts
// at a uniformly drawn port, runs upward and wraps from 25000 to 15000.
std::optional<std::uint16_t> pick_control();
// The same scan from a given offset (0 to 10000) with a given probe.
std::optional<std::uint16_t> pick_control(std::uint32_t offset, const PortProbe& probe);
// A uniform offset from 0 to 10000 from 32-bit random values: the high half of x × 10001,
// drawing again while the low half is above 0x9C43FFFF.
std::uint32_t control_offset(const std::function<std::uint32_t()>& draw);

// A port the system assigns to a listener on 127.0.0.1, or 0 when it gives none.
std::uint16_t os_assigned();

// A system-assigned port other than p and other than 0; p + 1 (in 16 bits) when ten tries
// give none.
std::uint16_t os_assigned_other_than(std::uint16_t p);
std::uint16_t os_assigned_other_than(std::uint16_t p, const std::function<std::uint16_t()>& assign);

// The failures of a system-proxy connect when no port is found: PORT_UNAVAILABLE with an
// empty reason.
inline constexpr std::string_view kPortUnavailable = "PORT_UNAVAILABLE";
AppError mixed_unavailable();    // "17890–17899 端口段都被占用了"
AppError control_unavailable();  // "找不到可用的控制端口"

// The two ports of a system-proxy connect: first the mixed port from 17890 to 17899, then,
// only once one was found, the controller port.
struct ConnectPorts {
    std::uint16_t mixed = 0;
    std::uint16_t control = 0;
};
std::expected<ConnectPorts, AppError> pick_connect_ports();
// The same with a given probe for both picks and a given controller scan offset.
std::expected<ConnectPorts, AppError> pick_connect_ports(const PortProbe& probe,
                                                         std::uint32_t control_offset);

}  // namespace zorl_cli::port
