#include "src/proxy/guard/loopback_probe.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <thread>

#include "src/proxy/system_proxy.hpp"

namespace zorl_cli_proxy_guard {
namespace {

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

// One non-blocking connect, waited for at most `limit`.
bool connects(std::uint16_t port, std::chrono::milliseconds limit) {
    Socket s;
    if (!s.valid()) return false;
    u_long non_blocking = 1;
    if (::ioctlsocket(s.get(), FIONBIO, &non_blocking) != 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = ::htons(port);
    addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s.get(), &writable);
    FD_SET(s.get(), &failed);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    timeval tv{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
    if (::select(0, nullptr, &writable, &failed, &tv) <= 0) return false;
    if (FD_ISSET(s.get(), &failed)) return false;
    int error = 0;
    int size = sizeof error;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0)
        return false;
    return error == 0 && FD_ISSET(s.get(), &writable);
}

}  // namespace

bool loopback_listening(std::uint16_t port, const ProbeTiming& timing) {
    if (!connects(port, timing.connect_limit)) return false;
    std::this_thread::sleep_for(timing.gap);
    return connects(port, timing.connect_limit);
}

std::optional<std::uint16_t> loopback_endpoint_port(std::string_view server) {
    constexpr std::string_view prefix = "127.0.0.1:";
    if (!server.starts_with(prefix)) return std::nullopt;
    const auto port = zorl_cli::proxy::parse_port(server.substr(prefix.size()));
    if (!port || *port == 0) return std::nullopt;
    return port;
}

}  // namespace zorl_cli_proxy_guard
