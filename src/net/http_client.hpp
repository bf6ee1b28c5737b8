// The one HTTP client of the desktop client, on WinHTTP.
//
// Fixed settings: no proxy (the Windows and WinHTTP proxy settings and the proxy
// environment variables are ignored), redirects are never followed (a 3xx reply is
// handed back as it is), cookies are neither stored nor sent, Windows credentials are
// never offered, 10 s to establish a connection, the User-Agent "zorl-cli/<version>",
// HTTPS certificates checked by Windows against the system's trusted roots.
// No overall or read time limit is set on the client: each request brings its own
// deadline, which covers connecting, sending, waiting and reading the body, and may bring a
// stop token that ends it at once.
//
// A `Client` is a cheap handle; copies share one WinHTTP session (and its pool of
// connections) and may send requests from any number of threads at once. WinHTTP is loaded
// and the session opened by the first request, not by `build`: a client that sends nothing
// costs the process nothing of WinHTTP's.
//
//     auto client = http_client::build();                    // once, at set-up
//     http_client::Request req;
//     req.url = "http://127.0.0.1:9090/version";
//     req.headers = {{"Authorization", "Bearer " + secret}};
//     req.timeout = std::chrono::seconds(1);
//     auto resp = client->send(req);                          // status and headers
//     if (resp && resp->status() == 200) auto body = resp->read_all(64 * 1024);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/error.hpp"

namespace zorl_cli::http_client {

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method = "GET";
    std::string url;              // absolute http:// or https:// URL
    std::vector<Header> headers;  // added to the request as given
    std::string body;             // sent when not empty (PUT, POST)
    // Deadline for the whole request, reading of the body included; none: no limit.
    std::optional<std::chrono::milliseconds> timeout;
    // A stop ends the request at once, reading of the body included, whatever the server
    // does: it fails (kind other) as cancelled.
    std::stop_token stop;
};

enum class ErrorKind {
    timeout,  // the request's deadline or the connect limit ran out
    connect,  // no connection could be made: refused, unreachable, name unknown, TLS refused
    other,    // anything else: reset, malformed reply, bad URL, ...
};

// A failed request. `message` describes the failure in a few words; it never holds the
// URL, a header or the body.
struct RequestError {
    ErrorKind kind = ErrorKind::other;
    unsigned long code = 0;  // the WinHTTP or Win32 error code, 0 when there is none
    std::string message;

    bool is_timeout() const { return kind == ErrorKind::timeout; }
    bool is_connect() const { return kind == ErrorKind::connect; }
};

namespace detail {
struct Session;
struct Exchange;
}  // namespace detail

// A reply whose status and headers have arrived; its body is read on demand. Dropping
// it ends the request (the connection goes back to the pool only when the body was
// read to its end). Use from one thread at a time.
class Response {
  public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    int status() const { return status_; }
    // All header fields in the order received (names as sent by the server).
    const std::vector<Header>& headers() const { return headers_; }
    // The value of the first field of that name (ASCII case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
    // The announced body length (Content-Length), when the reply announced one.
    std::optional<std::uint64_t> content_length() const;

    // The next piece of the body, at most `max` bytes (max > 0); an empty piece at the
    // end of the body. After a failure every further read fails the same way.
    std::expected<std::string, RequestError> read_some(std::size_t max = 64 * 1024);
    // The whole rest of the body; fails with kind other when it is larger than `limit`.
    std::expected<std::string, RequestError> read_all(std::size_t limit);

  private:
    friend class Client;
    Response(std::shared_ptr<detail::Exchange> exchange, int status, std::vector<Header> headers);

    std::shared_ptr<detail::Exchange> exchange_;
    int status_ = 0;
    std::vector<Header> headers_;
};

class Client {
  public:
    // Sends the request and waits for the status and headers of the reply.
    std::expected<Response, RequestError> send(const Request& request) const;

  private:
    friend std::expected<Client, AppError> build();
    explicit Client(std::shared_ptr<detail::Session> session) : session_(std::move(session)) {}

    std::shared_ptr<detail::Session> session_;
};

// The shared client. It opens nothing yet: a session that cannot be opened fails the request
// that tried (kind other, "the HTTP client could not start: ..."), and the next request
// tries again. Building itself does not fail; the error stays in the signature for callers.
std::expected<Client, AppError> build();

// "zorl-cli/<version>"
std::string user_agent();

}  // namespace zorl_cli::http_client
