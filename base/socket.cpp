/*
 * Opens TCP sockets on the loopback address, to listen on or to probe a port within a time limit.
 * Creating a TcpSocket starts Winsock first; if that or the socket fails, the object is invalid
 * and the functions taking it return false or 0, so callers may check just the final result.
 * connect_loopback builds a socket and an address, then leaves the timed connect to
 * connect_within.
 */
#include "base/socket.hpp"

#include <ws2tcpip.h>

namespace zorl::base::socket {

bool winsock_ready() {
    // The static is initialized once even when threads race to the first call; a failure is kept
    // too and not tried again.
    static const bool ready = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

TcpSocket::TcpSocket(int family)
    : s_(winsock_ready() ? ::socket(family, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET) {}

TcpSocket::~TcpSocket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = ::htons(port);
    addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    return addr;
}

bool listen_loopback(const TcpSocket& s, std::uint16_t port) {
    if (!s.valid()) return false;
    const sockaddr_in addr = loopback(port);
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
    return ::listen(s.get(), 128) == 0;
}

// After listen_loopback with port 0, this tells which port the system picked.
std::uint16_t local_port(const TcpSocket& s) {
    sockaddr_in addr{};
    int len = sizeof addr;
    if (!s.valid() || ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ::ntohs(addr.sin_port);
}

bool connect_within(const TcpSocket& s, const sockaddr* address, int length,
                    std::chrono::milliseconds limit) {
    if (!s.valid()) return false;
    u_long non_blocking = 1;
    // A blocking connect would ignore the limit; a non-blocking one returns at once and leaves the
    // waiting to select.
    if (::ioctlsocket(s.get(), FIONBIO, &non_blocking) != 0) return false;
    bool connected = ::connect(s.get(), address, length) == 0;
    if (!connected) {
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;
        // Winsock reports a finished connect in the write set and a refused one in the except set,
        // so both are watched; otherwise a refusal would look like a timeout.
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s.get(), &writable);
        FD_SET(s.get(), &failed);
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
        // timeval wants whole seconds and the remainder: 1500 ms becomes 1 s and 500000 us.
        timeval tv{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
        // Zero means the limit passed, a negative result that select failed.
        if (::select(0, nullptr, &writable, &failed, &tv) <= 0) return false;
        if (FD_ISSET(s.get(), &failed)) return false;
        int error = 0;
        int size = sizeof error;
        if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) !=
            0)
            return false;
        connected = error == 0 && FD_ISSET(s.get(), &writable);
    }
    if (!connected) return false;
    u_long blocking = 0;
    return ::ioctlsocket(s.get(), FIONBIO, &blocking) == 0;
}

bool connect_loopback(std::uint16_t port, std::chrono::milliseconds limit, bool ipv6) {
    if (ipv6) {
        const TcpSocket s(AF_INET6);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = ::htons(port);
        addr.sin6_addr = in6addr_loopback;
        return connect_within(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, limit);
    }
    // The socket closes on return, so this tests the port and keeps no connection.
    const TcpSocket s;
    const sockaddr_in addr = loopback(port);
    return connect_within(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, limit);
}

}  // namespace zorl::base::socket
