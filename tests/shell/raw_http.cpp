#include "tests/shell/raw_http.hpp"

#include <ws2tcpip.h>

#include <cctype>
#include <stdexcept>

namespace shell_test {

namespace {

struct WinsockInit {
    WinsockInit() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
};

SOCKET connect_to(std::uint16_t port) {
    static WinsockInit init;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = ::htons(port);
    addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::closesocket(s);
        throw std::runtime_error("connect failed");
    }
    return s;
}

void send_all(SOCKET s, std::string_view data) {
    while (!data.empty()) {
        const int n = ::send(s, data.data(), static_cast<int>(data.size()), 0);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void set_timeout(SOCKET s, std::chrono::milliseconds t) {
    DWORD ms = static_cast<DWORD>(std::max<long long>(t.count(), 1));
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

}  // namespace

std::optional<std::string> RawResponse::header(std::string_view lower_name) const {
    for (const auto& [n, v] : headers)
        if (n == lower_name) return v;
    return std::nullopt;
}

std::string request(std::string_view method, std::string_view target,
                    const std::vector<std::string>& headers, std::string_view body) {
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    if (!body.empty() || method == "POST")
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += body;
    return out;
}

RawResponse exchange(std::uint16_t port, const std::string& req) {
    SOCKET s = connect_to(port);
    set_timeout(s, std::chrono::seconds(20));
    send_all(s, req);
    std::string data;
    char buf[16384];
    for (;;) {
        const int n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::closesocket(s);

    RawResponse r;
    const auto head_end = data.find("\r\n\r\n");
    if (head_end == std::string::npos || !data.starts_with("HTTP/1.1 ")) return r;
    r.status = std::stoi(data.substr(9, 3));
    std::string_view head(data.data(), head_end);
    head.remove_prefix(head.find("\r\n") + 2);
    while (!head.empty()) {
        const auto eol = head.find("\r\n");
        const auto line = head.substr(0, eol);
        const auto colon = line.find(':');
        std::string name(line.substr(0, colon));
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        r.headers.emplace_back(std::move(name), std::string(value));
        if (eol == std::string_view::npos) break;
        head.remove_prefix(eol + 2);
    }
    r.body = data.substr(head_end + 4);
    return r;
}

Stream::Stream(std::uint16_t port, const std::string& req, int receive_buffer) {
    static WinsockInit init;
    s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (receive_buffer > 0)
        ::setsockopt(s_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer),
                     sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = ::htons(port);
    addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    if (::connect(s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("connect failed");
    send_all(s_, req);
}

Stream::~Stream() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
}

bool Stream::read_until(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    while (data_.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ended_) return false;
        set_timeout(s_, left);
        const int n = ::recv(s_, buf, sizeof buf, 0);
        if (n == 0) ended_ = true;
        if (n < 0 && ::WSAGetLastError() != WSAETIMEDOUT) ended_ = true;
        if (n > 0) data_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

bool Stream::read_to_end(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    while (!ended_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        set_timeout(s_, left);
        const int n = ::recv(s_, buf, sizeof buf, 0);
        if (n == 0) ended_ = true;
        if (n < 0 && ::WSAGetLastError() != WSAETIMEDOUT) ended_ = true;
        if (n > 0) data_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

std::vector<std::pair<std::string, std::string>> parse_events(std::string_view stream) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto body = stream.find("\r\n\r\n");
    if (body != std::string_view::npos) stream.remove_prefix(body + 4);
    std::string event;
    while (!stream.empty()) {
        const auto eol = stream.find('\n');
        if (eol == std::string_view::npos) break;  // an unfinished line
        const auto line = stream.substr(0, eol);
        stream.remove_prefix(eol + 1);
        if (line.starts_with("event: "))
            event = std::string(line.substr(7));
        else if (line.starts_with("data: "))
            out.emplace_back(event, std::string(line.substr(6)));
    }
    return out;
}

}  // namespace shell_test
