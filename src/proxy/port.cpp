#include "src/proxy/port.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/random.hpp"

namespace zorl_cli::port {
namespace {

// Winsock is started once for the life of the process.
bool winsock_ready() {
    static const bool ready = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

class Socket {
  public:
    Socket() : s_(winsock_ready() ? ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (s_ != INVALID_SOCKET) ::closesocket(s_);
    }
    bool valid() const { return s_ != INVALID_SOCKET; }
    SOCKET get() const { return s_; }

  private:
    SOCKET s_;
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = ::htons(port);
    addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    return addr;
}

bool bind_and_listen(const Socket& s, std::uint16_t port) {
    if (!s.valid()) return false;
    const sockaddr_in addr = loopback(port);
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
    return ::listen(s.get(), 128) == 0;
}

}  // namespace

bool is_free(std::uint16_t port) {
    Socket s;
    return bind_and_listen(s, port);
}

std::optional<std::uint16_t> pick_mixed(std::uint16_t first, std::uint16_t last) {
    return pick_mixed(first, last, is_free);
}

std::optional<std::uint16_t> pick_mixed(std::uint16_t first, std::uint16_t last,
                                        const PortProbe& probe) {
    if (first > last) return std::nullopt;
    for (std::uint32_t p = first; p <= last; ++p) {
        if (probe(static_cast<std::uint16_t>(p))) return static_cast<std::uint16_t>(p);
    }
    return std::nullopt;
}

std::uint32_t control_offset(const std::function<std::uint32_t()>& draw) {
    constexpr std::uint64_t span = kControlLast - kControlFirst + 1;  // 10001
    for (;;) {
        const std::uint64_t product = static_cast<std::uint64_t>(draw()) * span;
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
        const auto candidate = static_cast<std::uint16_t>(kControlFirst + (offset + k) % span);
        if (candidate >= kMixedFirst && candidate <= kMixedLast) continue;
        if (probe(candidate)) return candidate;
    }
    return std::nullopt;
}

std::uint16_t os_assigned() {
    Socket s;
    if (!bind_and_listen(s, 0)) return 0;
    sockaddr_in addr{};
    int len = sizeof addr;
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ::ntohs(addr.sin_port);
}

std::uint16_t os_assigned_other_than(std::uint16_t p) {
    return os_assigned_other_than(p, os_assigned);
}

std::uint16_t os_assigned_other_than(std::uint16_t p,
                                     const std::function<std::uint16_t()>& assign) {
    for (int i = 0; i < 10; ++i) {
        const std::uint16_t q = assign();
        if (q != 0 && q != p) return q;
    }
    return static_cast<std::uint16_t>(p + 1);
}

}  // namespace zorl_cli::port
