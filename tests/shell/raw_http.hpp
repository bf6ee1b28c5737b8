// A plain socket client for the page host's tests: requests are written byte for byte
// (so a test controls every header, also a wrong Host), answers read as they arrive.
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

// An open connection that reads an event stream.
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

// The "event"/"data" pairs in the stream text, in order.
std::vector<std::pair<std::string, std::string>> parse_events(std::string_view stream);

}  // namespace shell_test
