// Loopback TCP sockets: what the programs need to find free ports and to see whether a
// program listens on one. Winsock is started once for the life of the process.
#pragma once

#include <winsock2.h>

#include <chrono>
#include <cstdint>

namespace zorl::base::socket {

// Starts Winsock once for the life of the process; false when it cannot be started.
bool winsock_ready();

// A TCP socket of the address family `family` (IPv4 by default), closed when the object goes
// away; invalid when Winsock or the socket could not be had.
class TcpSocket {
  public:
    explicit TcpSocket(int family = AF_INET);
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;
    ~TcpSocket();

    bool valid() const { return s_ != INVALID_SOCKET; }
    SOCKET get() const { return s_; }

  private:
    SOCKET s_;
};

// 127.0.0.1 and `port`.
sockaddr_in loopback(std::uint16_t port);

// Binds `s` to 127.0.0.1:port (0: a port the system picks) and listens with a backlog of
// 128; false when either step fails.
bool listen_loopback(const TcpSocket& s, std::uint16_t port);

// The local port `s` is bound to; 0 when it cannot be read.
std::uint16_t local_port(const TcpSocket& s);

// Connects `s` to `address`, waiting at most `limit`; true when the connection was accepted.
// The socket is left blocking again afterwards.
bool connect_within(const TcpSocket& s, const sockaddr* address, int length,
                    std::chrono::milliseconds limit);

// One TCP connect to 127.0.0.1:port (or [::1]:port), waited for at most `limit`; true when it
// was accepted.
bool connect_loopback(std::uint16_t port, std::chrono::milliseconds limit, bool ipv6 = false);

}  // namespace zorl::base::socket
