/*
 * Blocking loopback client that writes HTTP requests and WebSocket frames as raw bytes and takes
 * the answers apart. Connections start in connect_to, write through send_all and have their reads
 * bounded by set_timeout. exchange is one-shot and returns a parsed answer, while Stream and
 * WsClient keep the socket and gather bytes in data_, with ended_ set once the peer has closed or
 * a read has failed. In WsClient, fill appends bytes, take_frame cuts whole frames off the front
 * and next loops over both, so the constructor must first remove the handshake's answer from
 * data_.
 */
#include "tests/shell/raw_http.hpp"

#include <ws2tcpip.h>

#include <cctype>
#include <stdexcept>

namespace shell_test {

namespace {

// Winsock must be started before the first socket call; the static in connect_to runs this
// constructor once, on the first connection.
struct WinsockInit {
    WinsockInit() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
};

// A socket connected to 127.0.0.1:port, its receive buffer set first when one is given.
SOCKET connect_to(std::uint16_t port, int receive_buffer = 0) {
    static WinsockInit init;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) throw std::runtime_error("socket failed");
    // Must come before connect, because the window offered to the server depends on this buffer
    // from the handshake on.
    if (receive_buffer > 0)
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer),
                     sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = ::htons(port);
    addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    // No caller owns the handle yet, and a constructor that throws gets no destructor call, so the
    // socket is closed here.
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::closesocket(s);
        throw std::runtime_error("connect failed");
    }
    return s;
}

// send may take just part of the data, so that part is cut off the front and the rest is tried
// again. A failure ends the loop without an exception; the caller notices it when reading.
void send_all(SOCKET s, std::string_view data) {
    while (!data.empty()) {
        const int n = ::send(s, data.data(), static_cast<int>(data.size()), 0);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void set_timeout(SOCKET s, std::chrono::milliseconds t) {
    // SO_RCVTIMEO takes 0 as "wait forever", so anything below 1 ms is raised to 1.
    DWORD ms = static_cast<DWORD>(std::max<long long>(t.count(), 1));
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

}  // namespace

// Compares exactly, so the name must be passed in lower case, as exchange stores it. With a
// repeated header the first one wins.
std::optional<std::string> RawResponse::header(std::string_view lower_name) const {
    for (const auto& [n, v] : headers)
        if (n == lower_name) return v;
    return std::nullopt;
}

std::string request(std::string_view method, std::string_view target,
                    const std::vector<std::string>& headers, std::string_view body) {
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    // A POST states its length even for an empty body, as "Content-Length: 0"; other methods get
    // the line when they have a body.
    if (!body.empty() || method == "POST")
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // Asking for the close is what lets the read loop in exchange end soon after the answer.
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
        // 0 is the server's close, a negative value an error or 20 seconds without data. That
        // limit holds for one recv, not for the whole exchange, and whatever arrived before is
        // still parsed.
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::closesocket(s);

    RawResponse r;
    const auto head_end = data.find("\r\n\r\n");
    if (head_end == std::string::npos || !data.starts_with("HTTP/1.1 ")) return r;
    // "HTTP/1.1 " is 9 characters long, so in "HTTP/1.1 404 Not Found" the digits stand at 9 to
    // 11.
    r.status = std::stoi(data.substr(9, 3));
    std::string_view head(data.data(), head_end);
    head.remove_prefix(head.find("\r\n") + 2);
    while (!head.empty()) {
        // head stops before the blank line, so its last header has no CRLF: find gives npos,
        // substr takes the rest and the loop breaks below.
        const auto eol = head.find("\r\n");
        const auto line = head.substr(0, eol);
        // The first colon splits the line, so a value such as "localhost:80" keeps its own.
        const auto colon = line.find(':');
        std::string name(line.substr(0, colon));
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        r.headers.emplace_back(std::move(name), std::string(value));
        if (eol == std::string_view::npos) break;
        head.remove_prefix(eol + 2);
    }
    // The bytes as sent: a chunked body would still contain its chunk sizes.
    r.body = data.substr(head_end + 4);
    return r;
}

Stream::Stream(std::uint16_t port, const std::string& req, int receive_buffer) {
    s_ = connect_to(port, receive_buffer);
    send_all(s_, req);
}

Stream::~Stream() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
}

bool Stream::read_until(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    // Searches everything received since the start, so text split over two reads is found, and
    // text that is already there gives true without reading, even with a zero timeout.
    while (data_.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ended_) return false;
        set_timeout(s_, left);
        const int n = ::recv(s_, buf, sizeof buf, 0);
        if (n == 0) ended_ = true;
        // A timeout does not end the stream; the deadline check at the top of the loop decides,
        // and a later call can go on reading.
        if (n < 0 && ::WSAGetLastError() != WSAETIMEDOUT) ended_ = true;
        if (n > 0) data_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

bool Stream::read_to_end(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    // Once the end has been seen, a further call returns true at once.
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

// Lines without CRLF, in the fixed order Host, Origin, Cookie; request and WsClient add the line
// ends.
std::vector<std::string> page_headers(std::uint16_t port, std::string_view secret) {
    return {"Host: 127.0.0.1:" + std::to_string(port),
            "Origin: http://127.0.0.1:" + std::to_string(port),
            "Cookie: zorl_session=" + std::string(secret)};
}

WsClient::WsClient(std::uint16_t port, const std::vector<std::string>& headers, int receive_buffer,
                   std::optional<std::string_view> key) {
    s_ = connect_to(port, receive_buffer);
    std::string req = "GET /api/socket HTTP/1.1\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    req += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
    if (key) req += "Sec-WebSocket-Key: " + std::string(*key) + "\r\n";
    req += "\r\n";
    send_all(s_, req);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // If the connection ends or 20 seconds pass before the head is complete, status_ stays 0.
    while (data_.find("\r\n\r\n") == std::string::npos)
        if (!fill(deadline)) return;
    if (data_.starts_with("HTTP/1.1 ")) status_ = std::stoi(data_.substr(9, 3));
    // Frames may arrive in the same read as the handshake's answer, so only the head is removed
    // and the rest stays for take_frame.
    data_.erase(0, data_.find("\r\n\r\n") + 4);
    // Without an upgrade the remaining bytes are an ordinary body, which take_frame would misread
    // as frames.
    if (status_ != 101) data_.clear();
}

WsClient::~WsClient() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
}

// Does at most one recv. True means that some bytes were added, not that a frame is complete;
// after false, ended_ tells a finished connection from a passed deadline.
bool WsClient::fill(std::chrono::steady_clock::time_point deadline) {
    if (ended_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    set_timeout(s_, left);
    char buf[65536];
    const int n = ::recv(s_, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && ::WSAGetLastError() != WSAETIMEDOUT)) ended_ = true;
    if (n <= 0) return false;
    data_.append(buf, static_cast<std::size_t>(n));
    return true;
}

void WsClient::send(int opcode, std::string_view payload) {
    std::string frame;
    // The top bit marks the frame as final; the opcode goes into the low four bits.
    frame.push_back(static_cast<char>(0x80 | opcode));
    const std::size_t n = payload.size();
    // The top bit of the second byte says "masked". Lengths up to 125 fit beside it: 5 bytes give
    // 0x85.
    if (n < 126) {
        frame.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
        frame.push_back(static_cast<char>(0x80 | 126));
        // The length follows in two bytes, high byte first: 300 becomes 0x01 0x2c.
        frame.push_back(static_cast<char>(n >> 8));
        frame.push_back(static_cast<char>(n & 0xff));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>((n >> shift) & 0xff));
    }
    // The protocol requires client frames to be masked; a constant key keeps the bytes the same
    // from run to run.
    const unsigned char mask[4] = {0x1b, 0x2c, 0x3d, 0x4e};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < n; ++i)
        frame.push_back(static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4])));
    send_all(s_, frame);
}

// Returns nothing and leaves data_ untouched until a whole frame is there, so next can call it
// again after each fill.
std::optional<WsClient::Frame> WsClient::take_frame() {
    if (data_.size() < 2) return std::nullopt;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(data_[i]); };
    std::size_t pos = 2;
    std::uint64_t len = b(1) & 0x7f;
    if (len == 126) {
        if (data_.size() < 4) return std::nullopt;
        // The reverse of send: 0x01 0x2c gives 1 * 256 + 44 = 300, and the payload moves from
        // offset 2 to 4.
        len = (std::uint64_t(b(2)) << 8) | b(3);
        pos = 4;
    } else if (len == 127) {
        if (data_.size() < 10) return std::nullopt;
        len = 0;
        for (std::size_t i = 2; i < 10; ++i) len = (len << 8) | b(i);
        pos = 10;
    }
    const bool masked = (b(1) & 0x80) != 0;
    std::size_t key = pos;
    if (masked) pos += 4;
    if (data_.size() < pos + len) return std::nullopt;
    // Only the opcode is kept from the first byte, so fragments of a message come out as separate
    // frames.
    Frame f{b(0) & 0x0f, data_.substr(pos, len)};
    if (masked)
        for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= data_[key + i % 4];
    // Must follow the unmasking, which still reads the key from data_.
    data_.erase(0, pos + len);
    return f;
}

std::optional<WsClient::Frame> WsClient::next(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered frames are handed out before the deadline is looked at, so a frame already
        // received is returned even when the time is up.
        while (auto f = take_frame()) {
            if (f->opcode == 9) {
                ++pings;
                if (answer_pings) send(10, f->payload);
                continue;
            }
            if (f->opcode == 10) continue;
            // The code is the payload's first two bytes, high byte first: 0x03 0xe8 gives 1000. A
            // shorter payload carries none, and close_code_ stays as it was.
            if (f->opcode == 8 && f->payload.size() >= 2)
                close_code_ = (static_cast<unsigned char>(f->payload[0]) << 8) |
                              static_cast<unsigned char>(f->payload[1]);
            return f;
        }
        if (!fill(deadline)) return std::nullopt;
    }
}

std::optional<std::string> WsClient::next_text(std::chrono::milliseconds timeout) {
    auto f = next(timeout);
    // A frame of another kind has been taken from the buffer by now and is lost to later calls.
    if (!f || f->opcode != 1) return std::nullopt;
    return std::move(f->payload);
}

bool WsClient::read_to_end(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Reading through next keeps pings answered and close_code_ recorded while other frames are
    // dropped.
    while (!ended_) {
        (void)next(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!ended_ && std::chrono::steady_clock::now() >= deadline) return false;
    }
    return true;
}

}  // namespace shell_test
