// A port of the client's own range for tests that need one held, listening or not.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/socket.hpp"

namespace zorl::test {

// A port of the client's own range (17890 to 17899) with a listener on it, or one that nobody
// listens on. Either is held for the life of the object: the dead one bound, but not listening,
// and bound exclusively, so that no other program (the client's and the end-to-end tests use
// the same ports, from the bottom up; this takes them from the top down) can start listening
// on it while the guard probes it.
class ClientPort {
  public:
    explicit ClientPort(bool listening) {
        namespace socket = zorl::base::socket;
        for (std::uint16_t p = 17899; p >= 17890 && port_ == 0; --p) {
            auto s = std::make_unique<socket::TcpSocket>();
            if (socket::connect_loopback(p, std::chrono::milliseconds(100)) ||
                !hold(*s, p, listening))
                continue;
            port_ = p;
            socket_ = std::move(s);
        }
    }
    std::uint16_t port() const { return port_; }

  private:
    static bool hold(const zorl::base::socket::TcpSocket& s, std::uint16_t port, bool listening) {
        const BOOL exclusive = TRUE;
        const sockaddr_in address = zorl::base::socket::loopback(port);
        return s.valid() &&
               ::setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                            reinterpret_cast<const char*>(&exclusive), sizeof exclusive) == 0 &&
               ::bind(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
               (!listening || ::listen(s.get(), 128) == 0);
    }

    std::uint16_t port_ = 0;
    std::unique_ptr<zorl::base::socket::TcpSocket> socket_;
};

}  // namespace zorl::test
