/*
 * Sends real requests over the loopback interface and checks what arrives at the server and what
 * comes back to the caller. A request goes through Client::send, which returns a Response once the
 * reply's headers are in, and the body is then read from that Response in pieces or whole.
 * Failures come as values whose kind separates connection failures and timeouts from the rest. The
 * tests share one client, apart from those about building and lifetime, which build their own.
 * Upper time bounds are generous so that a slow machine does not fail them.
 */
#include "src/net/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <winsock2.h>

#include <atomic>
#include <limits>
#include <stop_token>
#include <fmt/format.h>
#include <thread>

#include "base/socket.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/sync.hpp"
#include "zorl_build_config.hpp"

namespace zorl_cli::http_client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zorl::test::HttpTestServer;
using zorl::test::Reply;

// The client is built on the first call and kept for the life of the process; callers get copies
// of it.
Client shared_client() {
    static auto client = build();
    EXPECT_TRUE(client.has_value());
    return *client;
}

// The default timeout keeps a request that gets no answer from blocking the test run. Tests that
// need no deadline reset it themselves.
Request get(std::string url, std::chrono::milliseconds timeout = 5s) {
    Request req;
    req.url = std::move(url);
    req.timeout = timeout;
    return req;
}

// A local port on which nothing listens.
std::uint16_t closed_port() {
    // Binding to port 0 lets the system pick a free port, which getsockname then reports; the
    // socket is closed without ever listening. Nothing reserves the number afterwards, so it
    // should be used right away. Winsock has to be started first, as this may be the first socket
    // call of the process.
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // getsockname reads the buffer size from len before writing to it, so it must be set
    // beforehand.
    int len = sizeof(addr);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    ::closesocket(s);
    // The port is stored in network byte order, while the URL needs the host's.
    return ntohs(addr.sin_port);
}

// A loopback port that listens and never accepts: it tells whether anything connected to it.
struct Listener {
    // The system completes a TCP handshake on a listening socket without an accept, so a bare
    // connection is noticed even if no request follows it.
    zorl::base::socket::TcpSocket socket;
    Listener() { EXPECT_TRUE(zorl::base::socket::listen_loopback(socket, 0)); }
    std::string url(std::string_view path) const {
        return fmt::format("http://127.0.0.1:{}{}", zorl::base::socket::local_port(socket), path);
    }
    // Whether a connection is waiting to be accepted, or comes within `limit`.
    bool connected_within(std::chrono::milliseconds limit) const {
        // select reports a listening socket as readable when a connection is waiting. Its first
        // argument is ignored on Windows.
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(socket.get(), &ready);
        // timeval takes whole seconds and the remaining microseconds apart: 1500 ms is 1,500,000
        // us and becomes 1 and 500,000.
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
        timeval wait{static_cast<long>(us / 1'000'000), static_cast<long>(us % 1'000'000)};
        // A timeout gives 0 and a failure a negative value; both count as not connected.
        return ::select(0, &ready, nullptr, nullptr, &wait) == 1;
    }
};

TEST(HttpClient, SendsHeadersAndUserAgentAndReadsTheReply) {
    HttpTestServer server;
    server.route(
        "/version",
        Reply::text(200, "{\"version\":\"1\"}").header("Retry-After", " 12 ").header("X-Two", "a"));
    // The fragment belongs to the client side of a URL, so the server must see the target without
    // "#frag".
    Request req = get(server.url("/version?x=1#frag"));
    req.headers = {{"Authorization", "Bearer s3cret"}, {"Accept", "application/json"}};

    auto resp = shared_client().send(req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
    EXPECT_EQ(resp->status(), 200);
    // Names are looked up without regard to case, and the blanks around " 12 " are stripped from
    // the value.
    EXPECT_EQ(resp->header("retry-after"), "12");
    EXPECT_EQ(resp->header("x-two"), "a");
    EXPECT_EQ(resp->header("x-none"), std::nullopt);
    // The body {"version":"1"} is 15 bytes long.
    EXPECT_EQ(resp->content_length(), 15u);
    EXPECT_EQ(resp->read_all(1024), "{\"version\":\"1\"}");

    const auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].target, "/version?x=1");
    EXPECT_EQ(got[0].header("user-agent"), fmt::format("zorl-cli/{}", zorl::build::version));
    // Written out in full, so this text has to be changed together with the build version.
    EXPECT_EQ(user_agent(), "zorl-cli/1.0.7");
    EXPECT_EQ(got[0].header("authorization"), "Bearer s3cret");
    EXPECT_EQ(got[0].header("accept"), "application/json");
}

TEST(HttpClient, SendsAPutBody) {
    HttpTestServer server;
    server.route("/proxies/x", Reply::text(204, ""));
    Request req = get(server.url("/proxies/x"));
    req.method = "PUT";
    req.headers = {{"Content-Type", "application/json"}};
    // The name is not ASCII, so the comparison below also shows that the body is sent byte for
    // byte, with no conversion.
    req.body = R"({"name":"节点"})";

    auto resp = shared_client().send(req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
    EXPECT_EQ(resp->status(), 204);
    // A 204 reply has no body; reading it gives an empty text, not an error.
    EXPECT_EQ(resp->read_all(10), "");
    const auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "PUT");
    EXPECT_EQ(got[0].body, R"({"name":"节点"})");
    EXPECT_EQ(got[0].header("content-type"), "application/json");
}

TEST(HttpClient, HandsARedirectBackWithoutFollowingIt) {
    HttpTestServer server;
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        server.route("/old", Reply::text(status, "moved").header("Location", server.url("/new")));
        // The target really exists, so a client that followed the redirect would get "followed"
        // and a second request would be counted.
        server.route("/new", Reply::text(200, "followed"));
        // The server lives through the whole loop and its request count keeps growing, so each
        // pass compares with the count at its start.
        const std::size_t before = server.request_count();

        auto resp = shared_client().send(get(server.url("/old")));
        ASSERT_TRUE(resp.has_value()) << resp.error().message;
        EXPECT_EQ(resp->status(), status);
        EXPECT_EQ(resp->header("location"), server.url("/new"));
        EXPECT_EQ(resp->read_all(100), "moved");
        const auto got = server.requests();
        ASSERT_EQ(got.size(), before + 1);
        EXPECT_EQ(got.back().path(), "/old");
    }
}

// Both requests go through the same client, and Path=/ covers "/a", so a client that kept cookies
// would send this one back the second time.
TEST(HttpClient, NeitherStoresNorSendsCookies) {
    HttpTestServer server;
    server.route("/a", Reply::text(200, "a").header("Set-Cookie", "sid=1; Path=/"));
    ASSERT_TRUE(shared_client().send(get(server.url("/a"))).has_value());
    ASSERT_TRUE(shared_client().send(get(server.url("/a"))).has_value());
    const auto got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].header("cookie"), std::nullopt);
}

TEST(HttpClient, StreamsAChunkedBodyPieceByPiece) {
    HttpTestServer server;
    // The 10,003 bytes are sent in pieces of 1000 and read in pieces of at most 700, so the two
    // never line up. The different ending makes a cut-off tail visible.
    Reply reply = Reply::text(200, std::string(10000, 'x') + "end");
    reply.framing = Reply::Framing::chunked;
    reply.piece_size = 1000;
    server.route("/big", reply);

    auto resp = shared_client().send(get(server.url("/big")));
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
    EXPECT_EQ(resp->content_length(), std::nullopt);
    std::string body;
    for (;;) {
        auto piece = resp->read_some(700);
        ASSERT_TRUE(piece.has_value()) << piece.error().message;
        ASSERT_LE(piece->size(), 700u);
        // An empty piece means the end of the body; a failure comes as an error instead, so the
        // two cannot be confused.
        if (piece->empty()) break;
        body += *piece;
    }
    EXPECT_EQ(body, reply.body);
    EXPECT_EQ(resp->read_some(), "");  // stays at the end
}

TEST(HttpClient, ReadAllStopsPastItsLimit) {
    HttpTestServer server;
    Reply reply = Reply::text(200, std::string(5000, 'x'));
    // The body ends when the connection closes, so its size is known only by reading it, and the
    // limit has to be applied while bytes arrive.
    reply.framing = Reply::Framing::until_close;
    server.route("/body", reply);

    auto exact = shared_client().send(get(server.url("/body")));
    ASSERT_TRUE(exact.has_value());
    // A failure becomes the six characters of "failed", which shows up as a wrong size instead of
    // an exception.
    EXPECT_EQ(exact->read_all(5000).value_or("failed").size(), 5000u);

    // With the largest possible limit, a sum such as limit + 1 would wrap to 0; the body must
    // still be read whole.
    auto unlimited = shared_client().send(get(server.url("/body")));
    ASSERT_TRUE(unlimited.has_value());
    EXPECT_EQ(
        unlimited->read_all(std::numeric_limits<std::size_t>::max()).value_or("failed").size(),
        5000u);

    auto over = shared_client().send(get(server.url("/body")));
    ASSERT_TRUE(over.has_value());
    // One byte below the size: the caller gets an error and not a shortened body.
    auto body = over->read_all(4999);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind, ErrorKind::other);
}

TEST(HttpClient, DeadlineEndsARequestThatIsNeverAnswered) {
    HttpTestServer server;
    server.route("/hang", Reply::silent());
    const auto start = Clock::now();
    auto resp = shared_client().send(get(server.url("/hang"), 300ms));
    const auto took = Clock::now() - start;
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().kind, ErrorKind::timeout);
    // The lower bound leaves 10 ms for coarse timers; it shows that the request really waited and
    // did not fail early for another reason.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 2s);
}

TEST(HttpClient, DeadlineCoversReadingTheBody) {
    HttpTestServer server;
    Reply reply = Reply::text(200, std::string(2000, 'x'));
    // The headers and the start of the body arrive, so send succeeds and the deadline runs out in
    // read_all. It counts from the request, not from the first read. Later reads must repeat the
    // timeout, as an empty piece would look like the end of the body.
    reply.stall_after = 100;
    server.route("/stall", reply);

    const auto start = Clock::now();
    auto resp = shared_client().send(get(server.url("/stall"), 400ms));
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
    auto body = resp->read_all(10000);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind, ErrorKind::timeout);
    EXPECT_LT(Clock::now() - start, 2s);
    // The failure sticks.
    EXPECT_EQ(resp->read_some().error().kind, ErrorKind::timeout);
}

// A stop ends the request at once, at whatever step it is, long before its deadline or when it
// has none: before anything is sent, while the reply is awaited, while the body is read.
TEST(HttpClient, AStopEndsTheRequestAtOnce) {
    HttpTestServer server;
    Reply stall = Reply::text(200, std::string(2000, 'x'));
    stall.stall_after = 100;
    server.route("/stall", stall);
    // A cancelled request has no kind of its own and is reported as other, so only the message
    // tells it from different failures.
    const auto cancelled = [](const RequestError& e) {
        return e.kind == ErrorKind::other &&
               e.message.find("the request was cancelled") != std::string::npos;
    };

    for (const bool deadline : {true, false}) {
        // Stopped before it began: no step is started, not even the connection.
        SCOPED_TRACE(deadline ? "with a deadline" : "without a deadline");
        // A plain listener is used because HttpTestServer counts requests, and a connection
        // without one could go unseen there.
        const Listener listener;
        std::stop_source stop;
        stop.request_stop();
        Request req = get(listener.url("/x"), 30s);
        if (!deadline) req.timeout.reset();
        req.stop = stop.get_token();
        const auto start = Clock::now();
        auto resp = shared_client().send(req);
        ASSERT_FALSE(resp.has_value());
        EXPECT_TRUE(cancelled(resp.error())) << resp.error().message;
        EXPECT_LT(Clock::now() - start, 5s);
        // Waits on after send has returned, so a connection opened late in the background is
        // caught too.
        EXPECT_FALSE(listener.connected_within(2s));
    }
    for (const bool deadline : {true, false}) {
        // Stopped while the reply of a server that never answers is awaited. A stop that went
        // unheeded would leave the request waiting on that server: the server lets go of it
        // 20 s after the stop, so that such a run fails instead of hanging.
        SCOPED_TRACE(deadline ? "with a deadline" : "without a deadline");
        HttpTestServer silent;
        silent.route("/hang", Reply::silent());
        std::stop_source stop;
        Request req = get(silent.url("/hang"), 30s);
        if (!deadline) req.timeout.reset();
        req.stop = stop.get_token();
        std::atomic<bool> returned{false};
        // Written by the stopper thread and read here only after the join, so it needs no atomic.
        Clock::time_point stopped_at;
        std::thread stopper([&] {
            // The stop is sent only once the request has reached the server, which places it in
            // the wait for the reply and not in an earlier step.
            EXPECT_TRUE(silent.wait_for_requests(1, 20s));
            stopped_at = Clock::now();
            stop.request_stop();
            if (!zorl::test::eventually([&] { return returned.load(); }, 20s, 5ms)) silent.stop();
        });
        auto resp = shared_client().send(req);
        const auto ended = Clock::now();
        // Must be set before the join: the stopper polls it and would otherwise wait its full 20
        // s. The ASSERTs come after the join because leaving the test with a joinable thread ends
        // the process.
        returned = true;
        stopper.join();
        ASSERT_FALSE(resp.has_value());
        EXPECT_TRUE(cancelled(resp.error())) << resp.error().message;
        EXPECT_LT(ended - stopped_at, 10s);
    }
    {  // Stopped while the body is read; the failure sticks.
        std::stop_source stop;
        Request req = get(server.url("/stall"), 30s);
        req.stop = stop.get_token();
        auto resp = shared_client().send(req);
        ASSERT_TRUE(resp.has_value()) << resp.error().message;
        std::thread stopper([&] {
            // There is no event to wait for here, so a fixed pause lets read_all get past the
            // first bytes and block.
            std::this_thread::sleep_for(200ms);
            stop.request_stop();
        });
        const auto start = Clock::now();
        auto body = resp->read_all(10000);
        stopper.join();
        ASSERT_FALSE(body.has_value());
        EXPECT_TRUE(cancelled(body.error())) << body.error().message;
        EXPECT_LT(Clock::now() - start, 15s);
        EXPECT_TRUE(cancelled(resp->read_some().error()));
    }
}

TEST(HttpClient, ClosedPortFailsFastAsAConnectFailure) {
    const auto start = Clock::now();
    auto resp =
        shared_client().send(get(fmt::format("http://127.0.0.1:{}/version", closed_port())));
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().kind, ErrorKind::connect);
    EXPECT_LT(Clock::now() - start, 3s);
    // The message must not give away the address the request was meant for.
    EXPECT_THAT(resp.error().message, testing::Not(testing::HasSubstr("127.0.0.1")));
}

// The connection itself succeeded, so the kind must be other and not connect.
TEST(HttpClient, ConnectionClosedWithoutAReplyIsAnotherFailure) {
    HttpTestServer server;
    server.route("/bye", Reply::hang_up());
    auto resp = shared_client().send(get(server.url("/bye")));
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().kind, ErrorKind::other);
}

// A line break in a value would start a second header, and a blank, a colon or nothing at all is
// not a valid name. Such requests, and URLs that are not HTTP, must fail before anything is sent;
// the single count at the end covers both loops.
TEST(HttpClient, RefusesHeadersThatWouldSplitTheRequest) {
    HttpTestServer server;
    server.route("/x", Reply::text(200, "x"));
    for (const Header& bad :
         {Header{"X-A", "1\r\nX-B: 2"}, Header{"X A", "1"}, Header{"", "1"}, Header{"X-A:", "1"}}) {
        Request req = get(server.url("/x"));
        req.headers = {bad};
        auto resp = shared_client().send(req);
        ASSERT_FALSE(resp.has_value());
        EXPECT_EQ(resp.error().kind, ErrorKind::other);
    }
    for (const char* url : {"ftp://127.0.0.1/x", "not a url", ""}) {
        EXPECT_FALSE(shared_client().send(get(url)).has_value()) << url;
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, ServesConcurrentRequestsFromOneClient) {
    HttpTestServer server;
    Reply slow = Reply::text(200, "slow");
    slow.delay = 400ms;
    server.route("/slow", slow);
    server.route("/hang", Reply::silent());

    const Client client = shared_client();
    constexpr int n = 8;
    std::atomic<int> ok{0};
    const auto start = Clock::now();
    // The hung request is threads[0], so the slow ones are 1 to n.
    std::vector<std::thread> threads;
    // A hung request beside them must not hold the others up.
    threads.emplace_back(
        [&] { EXPECT_FALSE(client.send(get(server.url("/hang"), 1500ms)).has_value()); });
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&] {
            auto resp = client.send(get(server.url("/slow")));
            if (resp && resp->status() == 200 && resp->read_all(100) == "slow") ++ok;
        });
    }
    // The slow requests are joined first, so took does not include the 1500 ms the hung one needs
    // to time out.
    for (int i = 1; i <= n; ++i) threads[i].join();
    const auto took = Clock::now() - start;
    threads[0].join();
    EXPECT_EQ(ok, n);
    EXPECT_LT(took, 2400ms);  // eight 400 ms replies side by side: one after another is 3.2 s
}

TEST(HttpClient, WinHttpIsLoadedByTheFirstRequestNotByBuilding) {
    // Building the client (as the application state does at start) loads nothing of WinHTTP:
    // an idle client does not carry the library and what it brings along.
    auto client = build();
    ASSERT_TRUE(client.has_value());
    // GetModuleHandleW only looks a module up and never loads it, so the check does not disturb
    // what it measures.
    EXPECT_EQ(::GetModuleHandleW(L"winhttp.dll"), nullptr);

    HttpTestServer server;
    server.route("/x", Reply::text(200, "body"));
    auto resp = client->send(get(server.url("/x")));
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->read_all(100), "body");
    EXPECT_NE(::GetModuleHandleW(L"winhttp.dll"), nullptr);
}

TEST(HttpClient, CopiesShareOneSessionThatOutlivesTheClient) {
    HttpTestServer server;
    server.route("/x", Reply::text(200, "body"));
    // Declared outside the block so that it outlives both the client and its copy. The body is
    // read after both are gone, so the response itself has to keep the session alive.
    std::optional<Response> resp;
    {
        auto client = build();
        ASSERT_TRUE(client.has_value());
        const Client copy = *client;
        auto r = copy.send(get(server.url("/x")));
        ASSERT_TRUE(r.has_value());
        resp.emplace(std::move(*r));
    }
    EXPECT_EQ(resp->read_all(100), "body");
}

}  // namespace
}  // namespace zorl_cli::http_client
