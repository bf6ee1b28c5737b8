// A plain socket client for the page host's tests: requests and WebSocket frames are written
// byte for byte (so a test controls every header, also a wrong Host, and every frame, also a
// malformed one), answers read as they arrive.
#pragma once

#include <winsock2.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell_test {

struct RawResponse {
    int status = 0;  // 0: no answer (the connection failed or was closed first)
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    std::optional<std::string> header(std::string_view lower_name) const;
};

// Connects to 127.0.0.1:port, sends `request` as it stands, reads until the server
// closes the connection and parses the answer.
RawResponse exchange(std::uint16_t port, const std::string& request);

// Builds a request with "Connection: close"; `headers` are whole lines without CRLF.
std::string request(std::string_view method, std::string_view target,
                    const std::vector<std::string>& headers, std::string_view body = {});

// An open connection that reads what the server sends.
class Stream {
  public:
    // Connects and sends `request`; `receive_buffer` > 0 shrinks the socket's receive
    // buffer (a page that reads slowly).
    Stream(std::uint16_t port, const std::string& request, int receive_buffer = 0);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Reads until `text` has arrived (true) or the time ran out or the stream ended (false).
    bool read_until(std::string_view text, std::chrono::milliseconds timeout);
    // Reads until the server ends the connection; false when it is still open at the deadline.
    bool read_to_end(std::chrono::milliseconds timeout);
    // Everything received so far.
    const std::string& received() const { return data_; }

  private:
    SOCKET s_ = INVALID_SOCKET;
    std::string data_;
    bool ended_ = false;
};

// A WebSocket client of the page's socket.
class WsClient {
  public:
    struct Frame {
        int opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
        std::string payload;
    };

    // A well-formed Sec-WebSocket-Key (the base64 of 16 bytes).
    static constexpr std::string_view sample_key = "dGhlIHNhbXBsZSBub25jZQ==";

    // Connects and asks for the upgrade of /api/socket; `headers` are whole lines (Host,
    // Cookie, Origin). `receive_buffer` > 0 shrinks the socket's receive buffer. `key` is
    // sent as the Sec-WebSocket-Key; none sends no such header.
    WsClient(std::uint16_t port, const std::vector<std::string>& headers, int receive_buffer = 0,
             std::optional<std::string_view> key = sample_key);
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // The status of the handshake's answer (101 when upgraded; 0 when none came).
    int status() const { return status_; }

    // Sends one masked frame.
    void send(int opcode, std::string_view payload);
    void send_text(std::string_view payload) { send(1, payload); }

    // The next text, binary or close frame; pings are answered (unless `answer_pings` is
    // off) and counted. None when the time ran out or the connection ended.
    std::optional<Frame> next(std::chrono::milliseconds timeout);
    // The next text message; none when something else or nothing came.
    std::optional<std::string> next_text(std::chrono::milliseconds timeout);
    // Reads (and drops) everything until the server ends the connection; false when it is
    // still open at the deadline.
    bool read_to_end(std::chrono::milliseconds timeout);
    // The close code of a close frame received, if any.
    std::optional<int> close_code() const { return close_code_; }

    bool answer_pings = true;
    int pings = 0;

  private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    std::optional<Frame> take_frame();

    SOCKET s_ = INVALID_SOCKET;
    std::string data_;
    bool ended_ = false;
    int status_ = 0;
    std::optional<int> close_code_;
};

// The upgrade request's header lines for the page: Host, Origin and the session cookie.
std::vector<std::string> page_headers(std::uint16_t port, std::string_view secret);

}  // namespace shell_test
