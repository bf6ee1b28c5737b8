/*
 * Finds loopback ports by opening a listener on each candidate and closing it again. The mixed
 * port comes from a plain upward scan, the controller port from a circular scan with a random
 * start, and the system can also be asked to assign one. The overloads that take a probe, offset
 * or generator hold the logic; the shorter ones supply the real socket test and random source.
 */
#include "src/proxy/port.hpp"

#include "base/random.hpp"
#include "base/socket.hpp"

namespace zorl_cli::port {

namespace socket = zorl::base::socket;

bool is_free(std::uint16_t port) {
    const socket::TcpSocket s;
    return socket::listen_loopback(s, port);
}

std::optional<std::uint16_t> pick_mixed(std::uint16_t first, std::uint16_t last) {
    return pick_mixed(first, last, is_free);
}

std::optional<std::uint16_t> pick_mixed(std::uint16_t first, std::uint16_t last,
                                        const PortProbe& probe) {
    if (first > last) return std::nullopt;
    // The counter is wider than a port so that the loop can end when last is 65535; a 16-bit
    // counter would wrap to 0.
    for (std::uint32_t p = first; p <= last; ++p) {
        if (probe(static_cast<std::uint16_t>(p))) return static_cast<std::uint16_t>(p);
    }
    return std::nullopt;
}

std::uint32_t control_offset(const std::function<std::uint32_t()>& draw) {
    constexpr std::uint64_t span = kControlLast - kControlFirst + 1;  // 10001
    for (;;) {
        const std::uint64_t product = static_cast<std::uint64_t>(draw()) * span;
        // Rejecting large low halves removes the bias: 0x9C43FFFF + 1 is 10001 × 2^18, so each
        // offset is reached by exactly 2^18 draws. Draw 0x80000000 gives high half 5000 and low
        // half 0x80000000, which is accepted; 0xFFFFFFFF is drawn again.
        if (static_cast<std::uint32_t>(product) <= 0x9C43FFFFu)
            return static_cast<std::uint32_t>(product >> 32);
    }
}

std::optional<std::uint16_t> pick_control() {
    return pick_control(control_offset(zorl::base::random_u32), is_free);
}

std::optional<std::uint16_t> pick_control(std::uint32_t offset, const PortProbe& probe) {
    constexpr std::uint32_t span = kControlLast - kControlFirst + 1;
    for (std::uint32_t k = 0; k < span; ++k) {
        // Offset 10000 tries 25000 first and then wraps to 15000; offset 2889 tries 17889 and next
        // 17900.
        const auto candidate = static_cast<std::uint16_t>(kControlFirst + (offset + k) % span);
        if (candidate >= kMixedFirst && candidate <= kMixedLast) continue;
        if (probe(candidate)) return candidate;
    }
    return std::nullopt;
}

std::uint16_t os_assigned() {
    const socket::TcpSocket s;
    // Port 0 lets the system choose; the number must be read while the socket is still open.
    if (!socket::listen_loopback(s, 0)) return 0;
    return socket::local_port(s);
}

std::uint16_t os_assigned_other_than(std::uint16_t p) {
    return os_assigned_other_than(p, os_assigned);
}

std::uint16_t os_assigned_other_than(std::uint16_t p,
                                     const std::function<std::uint16_t()>& assign) {
    for (int i = 0; i < 10; ++i) {
        const std::uint16_t q = assign();
        // A 0 from assign means failure and uses up one of the tries.
        if (q != 0 && q != p) return q;
    }
    return static_cast<std::uint16_t>(p + 1);
}

AppError mixed_unavailable() {
    return AppError::make(kPortUnavailable, "17890–17899 端口段都被占用了")
        .with_hint("关掉占用端口的程序后重试。");
}

AppError control_unavailable() {
    return AppError::make(kPortUnavailable, "找不到可用的控制端口").with_hint("稍后重试。");
}

std::expected<ConnectPorts, AppError> pick_connect_ports() {
    return pick_connect_ports(is_free, control_offset(zorl::base::random_u32));
}

std::expected<ConnectPorts, AppError> pick_connect_ports(const PortProbe& probe,
                                                         std::uint32_t offset) {
    // Both picks cannot collide, because the controller scan skips the whole mixed range.
    const auto mixed = pick_mixed(kMixedFirst, kMixedLast, probe);
    if (!mixed) return std::unexpected(mixed_unavailable());
    const auto control = pick_control(offset, probe);
    if (!control) return std::unexpected(control_unavailable());
    return ConnectPorts{*mixed, *control};
}

}  // namespace zorl_cli::port
