// A scripted HTTP/1.1 server on 127.0.0.1 for tests: it answers each request with the
// reply its route holds (status, headers, body framing, delays, a silent or closed
// connection) and records every request it received.
//
//     zorl::test::HttpTestServer server;                       // listening on an ephemeral port
//     server.route("/v1/mobile/profile", zorl::test::Reply::text(200, "{}"));
//     server.route("/slow", zorl::test::Reply::silent());     // accepts, reads, never answers
//     ... request server.url("/v1/mobile/profile") ...
//     auto got = server.requests();                           // method, target, headers, body
//     EXPECT_EQ(got.at(0).header("authorization"), "Basic ...");
//
// Requests for paths without a route get 404 "not found". The server stops (and closes
// every connection, also silent ones) when it is destroyed or stop() is called.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorl::test {

struct HeaderField {
    std::string name;
    std::string value;
};

struct ReceivedRequest {
    std::string method;
    std::string target;  // path and query as they stood in the request line
    std::vector<HeaderField> headers;
    std::string body;

    // The target without its query.
    std::string path() const;
    // The value of the first header of that name (ASCII case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
    enum class Framing {
        content_length,  // a Content-Length header (body size, or `content_length` when set)
        chunked,         // Transfer-Encoding: chunked, one chunk per piece
        until_close,     // no length: the body ends when the server closes the connection
    };
    enum class Action {
        answer,        // send the reply
        never_answer,  // read the request, then keep the connection open and silent
        close,         // read the request, then close the connection without a reply
    };

    int status = 200;
    std::vector<HeaderField> headers;  // sent as given, after the status line
    std::string body;
    Framing framing = Framing::content_length;
    std::optional<std::uint64_t> content_length;  // the length announced in place of body.size()
    std::size_t piece_size = 0;                   // body written in pieces of this size (0: one)
    std::chrono::milliseconds delay{0};           // before the status line
    std::chrono::milliseconds piece_delay{0};     // before each piece of the body
    std::optional<std::size_t> stall_after;       // after this many body bytes, go silent
    std::optional<std::size_t> close_after;       // after this many body bytes, close
    Action action = Action::answer;

    static Reply text(int status, std::string body);
    // Accepts the connection, reads the request and never answers.
    static Reply silent();
    // Reads the request and closes the connection without answering.
    static Reply hang_up();
    Reply& header(std::string name, std::string value);
};

using Handler = std::function<Reply(const ReceivedRequest&)>;

class HttpTestServer {
  public:
    HttpTestServer();
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>"
    std::string base_url() const;
    // base_url() + path
    std::string url(std::string_view path) const;

    // Every request for `path` (the target without query) gets this reply.
    void route(std::string path, Reply reply);
    // Requests for `path` get the replies in turn; the last one repeats.
    void route(std::string path, std::vector<Reply> script);
    // Requests for `path` get what the handler returns (called on a server thread).
    void route(std::string path, Handler handler);

    // Requests received so far, in order of arrival (recorded before the reply is sent).
    std::vector<ReceivedRequest> requests() const;
    std::size_t request_count() const;
    // Waits until at least `n` requests have arrived; false when the time ran out.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

    // Stops listening and closes every connection. Idempotent.
    void stop();

    struct Impl;  // internal

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorl::test
