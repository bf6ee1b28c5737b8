#include "src/shell/page_host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "tests/shell/raw_http.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using shell_test::exchange;
using shell_test::request;
using zorl_cli::shell::CommandResult;
using zorl_cli::shell::EventHub;
using zorl_cli::shell::FileFilter;
using zorl_cli::shell::PageHost;
using zorl_cli::shell::PageHostOptions;

const std::string secret = "7f3a9c2e5b1d4f6a8c0e2b4d6f8a0c1e3b5d7f9a1c3e5b7d9f1a3c5e7b9d1f3a";

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class PageHostTest : public ::testing::Test {
  protected:
    void start(PageHostOptions options = {}, std::size_t queue_bound = 256) {
        hub_ = std::make_unique<EventHub>(queue_bound);
        options.secret = secret;
        if (!options.invoke) {
            options.invoke = [this](std::string_view name, const json& args) -> CommandResult {
                std::lock_guard lock(mutex_);
                calls_.emplace_back(std::string(name), args);
                if (name == "fail") return std::unexpected(args.at("rejection"));
                return json{{"command", name}, {"args", args}};
            };
        }
        auto host = PageHost::start(*hub_, std::move(options));
        ASSERT_TRUE(host) << host.error();
        host_ = std::move(*host);
    }

    std::string host_line() const { return fmt::format("Host: 127.0.0.1:{}", host_->port()); }
    std::string origin_line() const {
        return fmt::format("Origin: http://127.0.0.1:{}", host_->port());
    }
    static std::string cookie_line() { return "Cookie: zorl_session=" + secret; }

    shell_test::RawResponse post(std::string_view target, std::string_view body) {
        return exchange(host_->port(),
                        request("POST", target, {host_line(), origin_line(), cookie_line()}, body));
    }
    shell_test::RawResponse get(std::string_view target) {
        return exchange(host_->port(), request("GET", target, {host_line(), cookie_line()}));
    }
    std::string events_request() const {
        return request("GET", "/api/events",
                       {host_line(), cookie_line(), "Accept: text/event-stream"});
    }
    std::size_t call_count() {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }

    std::unique_ptr<EventHub> hub_;
    std::unique_ptr<PageHost> host_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, json>> calls_;
};

void expect_security_headers(const shell_test::RawResponse& r, const std::string& what) {
    EXPECT_EQ(r.header("cache-control"), "no-store") << what;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << what;
    const auto csp = r.header("content-security-policy");
    ASSERT_TRUE(csp) << what;
    EXPECT_THAT(*csp, ::testing::HasSubstr("default-src 'self'")) << what;
    EXPECT_THAT(*csp, ::testing::Not(::testing::HasSubstr("*"))) << what;
    EXPECT_THAT(*csp, ::testing::Not(::testing::HasSubstr("unsafe"))) << what;
}

TEST_F(PageHostTest, OnlyTheWindowsOwnPageGetsIn) {
    start();
    const std::string port = std::to_string(host_->port());
    const std::string host = "Host: 127.0.0.1:" + port;
    const std::string origin = "Origin: http://127.0.0.1:" + port;
    const std::string cookie = cookie_line();
    struct Case {
        const char* what;
        std::string method;
        std::string target;
        std::vector<std::string> headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"page with cookie", "GET", "/", {host, cookie}, 200},
        {"no cookie", "GET", "/", {host}, 403},
        {"wrong cookie", "GET", "/", {host, "Cookie: zorl_session=" + std::string(64, '0')}, 403},
        {"secret with a tail", "GET", "/", {host, cookie + "0"}, 403},
        {"cookie among others",
         "GET",
         "/assets/index.css",
         {host, "Cookie: theme=dark; zorl_session=" + secret + "; x=1"},
         200},
        {"no Host", "GET", "/", {cookie}, 403},
        {"Host by name", "GET", "/", {"Host: localhost:" + port, cookie}, 403},
        {"Host without port", "GET", "/", {"Host: 127.0.0.1", cookie}, 403},
        {"two Hosts", "GET", "/", {host, "Host: evil.example", cookie}, 403},
        {"events without cookie", "GET", "/api/events", {host}, 403},
        {"post without Origin", "POST", "/api/invoke/ping", {host, cookie}, 403},
        {"post from another origin",
         "POST",
         "/api/invoke/ping",
         {host, cookie, "Origin: http://localhost:" + port},
         403},
        {"post from an opaque origin",
         "POST",
         "/api/invoke/ping",
         {host, cookie, "Origin: null"},
         403},
        {"post without cookie", "POST", "/api/invoke/ping", {host, origin}, 403},
        {"post from the page", "POST", "/api/invoke/ping", {host, cookie, origin}, 200},
        {"session hand-off", "GET", "/?session=" + secret, {host}, 303},
        {"wrong session", "GET", "/?session=" + std::string(64, 'a'), {host}, 403},
        {"empty session", "GET", "/?session=", {host}, 403},
        {"hand-off to another Host",
         "GET",
         "/?session=" + secret,
         {"Host: localhost:" + port},
         403},
    };
    for (const auto& c : cases) {
        const auto r = exchange(
            host_->port(), request(c.method, c.target, c.headers, c.method == "POST" ? "{}" : ""));
        EXPECT_EQ(r.status, c.status) << c.what;
        expect_security_headers(r, c.what);
    }
    // Only the one allowed command call reached the commands.
    EXPECT_EQ(call_count(), 1u);
}

TEST_F(PageHostTest, SessionLinkSetsAStrictHttpOnlyCookieAndRedirectsHome) {
    start();
    const auto url = host_->session_url();
    ASSERT_EQ(url, fmt::format("http://127.0.0.1:{}/?session={}", host_->port(), secret));
    const auto r = exchange(host_->port(), request("GET", "/?session=" + secret, {host_line()}));
    ASSERT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"), "/");
    const auto cookie = r.header("set-cookie");
    ASSERT_TRUE(cookie);
    EXPECT_THAT(*cookie, ::testing::StartsWith("zorl_session=" + secret + ";"));
    EXPECT_THAT(*cookie, ::testing::HasSubstr("HttpOnly"));
    EXPECT_THAT(*cookie, ::testing::HasSubstr("SameSite=Strict"));
    EXPECT_THAT(*cookie, ::testing::HasSubstr("Path=/"));
}

TEST_F(PageHostTest, ServesTheEmbeddedPageWithItsMediaTypes) {
    start();
    struct Case {
        const char* path;
        int status;
        const char* type_prefix;
    };
    const Case cases[] = {
        {"/", 200, "text/html"},
        {"/index.html", 200, "text/html"},
        {"/assets/index.js", 200, "text/javascript"},
        {"/assets/index.css", 200, "text/css"},
        {"/assets/missing.js", 404, "text/plain"},
        {"/../index.html", 404, "text/plain"},
    };
    for (const auto& c : cases) {
        const auto r = get(c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_THAT(r.header("content-type").value_or(""), ::testing::StartsWith(c.type_prefix))
            << c.path;
    }
    const auto page = get("/");
    EXPECT_THAT(page.body, ::testing::HasSubstr("/assets/index.js"));
    EXPECT_THAT(page.body, ::testing::HasSubstr("/assets/index.css"));
    EXPECT_EQ(page.body, get("/index.html").body);
    EXPECT_GT(get("/assets/index.js").body.size(), 1000u);
}

TEST_F(PageHostTest, CommandRepliesAndRejectionsPassThroughUnchanged) {
    start();
    // The reply wraps what the command answered.
    auto r = post("/api/invoke/profile%5Fselect", R"({"id":"p1","n":2})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, R"({"ok":{"command":"profile_select","args":{"id":"p1","n":2}}})");

    // A rejection record keeps its keys, their order and its Chinese texts.
    const std::string app_error =
        R"({"code":"NOT_FOUND","message":"配置不存在","reason":"它可能已被删除。","hint":"刷新列表后再试。"})";
    r = post("/api/invoke/fail", R"({"rejection":)" + app_error + "}");
    EXPECT_EQ(r.body, R"({"err":)" + app_error + "}");
    // A plain-text rejection stays plain text.
    r = post("/api/invoke/fail", R"({"rejection":"下载失败"})");
    EXPECT_EQ(r.body, R"({"err":"下载失败"})");

    // An empty body is the empty argument object.
    r = post("/api/invoke/status", "");
    EXPECT_EQ(r.body, R"({"ok":{"command":"status","args":{}}})");

    const auto before = call_count();
    for (const char* bad : {"[1,2]", "\"text\"", "{broken", "null"}) {
        r = post("/api/invoke/status", bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_THAT(r.body, ::testing::StartsWith(R"({"err":)")) << bad;
    }
    EXPECT_EQ(
        exchange(host_->port(), request("GET", "/api/invoke/status", {host_line(), cookie_line()}))
            .status,
        405);
    EXPECT_EQ(call_count(), before);
}

TEST_F(PageHostTest, RequestBodiesAreBounded) {
    PageHostOptions options;
    options.max_body = 1024;
    start(std::move(options));
    const std::string big = R"({"x":")" + std::string(2000, 'a') + R"("})";
    EXPECT_EQ(post("/api/invoke/import", big).status, 413);
    EXPECT_EQ(call_count(), 0u);
    EXPECT_EQ(post("/api/invoke/import", R"({"x":"small"})").status, 200);
}

TEST_F(PageHostTest, OpenFileDialogAndClipboardRoutes) {
    std::vector<std::vector<FileFilter>> dialog_calls;
    std::optional<std::string> chosen = "C:\\Users\\me\\节点.json";
    std::vector<std::string> copied;
    bool clipboard_busy = false;
    PageHostOptions options;
    options.open_file = [&](const std::vector<FileFilter>& filters)
        -> std::expected<std::optional<std::string>, std::string> {
        dialog_calls.push_back(filters);
        return chosen;
    };
    options.write_clipboard = [&](std::string_view text) -> std::expected<void, std::string> {
        if (clipboard_busy) return std::unexpected(std::string("剪贴板被其他程序占用"));
        copied.emplace_back(text);
        return {};
    };
    start(std::move(options));

    auto r = post("/api/dialog/open-file",
                  R"({"filters":[{"name":"sing-box 配置","extensions":["json"]}]})");
    EXPECT_EQ(r.body, R"({"ok":"C:\\Users\\me\\节点.json"})");
    chosen.reset();
    r = post("/api/dialog/open-file", "{}");
    EXPECT_EQ(r.body, R"({"ok":null})");
    ASSERT_EQ(dialog_calls.size(), 2u);
    for (const auto& filters : dialog_calls) {
        ASSERT_EQ(filters.size(), 1u);
        EXPECT_EQ(filters[0].name, "sing-box 配置");
        EXPECT_EQ(filters[0].extensions, std::vector<std::string>{"json"});
    }
    EXPECT_EQ(post("/api/dialog/open-file", R"({"filters":[{"name":1}]})").status, 400);

    r = post("/api/clipboard", R"({"text":"https://例子.test/sub?token=1"})");
    EXPECT_EQ(r.body, R"({"ok":null})");
    EXPECT_EQ(copied, std::vector<std::string>{"https://例子.test/sub?token=1"});
    clipboard_busy = true;
    r = post("/api/clipboard", R"({"text":"x"})");
    EXPECT_EQ(r.body, R"({"err":"剪贴板被其他程序占用"})");
    EXPECT_EQ(post("/api/clipboard", R"({"txt":"x"})").status, 400);
    EXPECT_EQ(copied.size(), 1u);
}

TEST_F(PageHostTest, EventsArriveInOrderOnlyWhileThePageIsConnected) {
    start();
    // Before any page is connected the events go nowhere, and are not kept for later.
    ASSERT_TRUE(hub_->emit("connection-changed", json{{"state", "connecting"}}));
    shell_test::Stream stream(host_->port(), events_request());
    ASSERT_TRUE(stream.read_until("\r\n\r\n", 10s));
    EXPECT_THAT(stream.received(), ::testing::StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(stream.received(), ::testing::HasSubstr("Content-Type: text/event-stream"));
    EXPECT_THAT(stream.received(), ::testing::HasSubstr("Cache-Control: no-store"));
    ASSERT_TRUE(eventually([&] { return hub_->connected() == 1; }));

    ASSERT_TRUE(
        hub_->emit("connection-changed", json{{"state", "connected"}, {"node", "香港 01"}}));
    ASSERT_TRUE(hub_->emit("traffic-changed", json{{"up", 1}, {"down", 2}}));
    ASSERT_TRUE(hub_->emit("profiles-changed", nullptr));
    ASSERT_TRUE(stream.read_until("data: null\n\n", 10s));
    using Pair = std::pair<std::string, std::string>;
    EXPECT_THAT(
        shell_test::parse_events(stream.received()),
        ::testing::ElementsAre(
            Pair{"connection-changed", R"({"state":"connected","node":"香港 01"})"},
            Pair{"traffic-changed", R"({"up":1,"down":2})"}, Pair{"profiles-changed", "null"}));

    // A payload that cannot be written as JSON (text that is not UTF-8) is dropped with an
    // error, and the stream goes on.
    EXPECT_FALSE(hub_->emit("sync-changed", json{{"name", "\xff\xfe"}}));
    ASSERT_TRUE(hub_->emit("connection-changed", json{{"state", "idle"}}));
    ASSERT_TRUE(stream.read_until(R"({"state":"idle"})", 10s));
    EXPECT_EQ(shell_test::parse_events(stream.received()).size(), 4u);
}

TEST_F(PageHostTest, APageThatWentAwayIsNoticedOnAnIdleStream) {
    PageHostOptions options;
    options.keep_alive = 100ms;
    start(std::move(options));
    auto stream = std::make_unique<shell_test::Stream>(host_->port(), events_request());
    ASSERT_TRUE(stream->read_until(": keep-alive\n\n", 10s));
    ASSERT_EQ(hub_->connected(), 1u);
    stream.reset();
    EXPECT_TRUE(eventually([&] { return hub_->connected() == 0; }));
}

TEST_F(PageHostTest, RacingPublishersKeepTheirOwnOrder) {
    start();
    shell_test::Stream stream(host_->port(), events_request());
    ASSERT_TRUE(eventually([&] { return hub_->connected() == 1; }));
    constexpr int per_publisher = 100;  // both together stay within the page's queue
    auto publish = [&](int who) {
        for (int i = 0; i < per_publisher; ++i)
            (void)hub_->emit("connection-changed", json{{"from", who}, {"n", i}});
    };
    std::thread a(publish, 0), b(publish, 1);
    a.join();
    b.join();
    ASSERT_TRUE(stream.read_until(fmt::format(R"({{"from":1,"n":{}}})", per_publisher - 1), 20s));
    ASSERT_TRUE(stream.read_until(fmt::format(R"({{"from":0,"n":{}}})", per_publisher - 1), 20s));
    int next[2] = {0, 0};
    for (const auto& [event, data] : shell_test::parse_events(stream.received())) {
        const auto v = json::parse(data);
        const int who = v["from"];
        EXPECT_EQ(v["n"].get<int>(), next[who]) << data;
        next[who] = v["n"].get<int>() + 1;
    }
    EXPECT_EQ(next[0], per_publisher);
    EXPECT_EQ(next[1], per_publisher);
}

TEST_F(PageHostTest, APageThatDoesNotReadIsDisconnectedWithoutHoldingUpTheEmitter) {
    start({}, 4);
    auto slow = std::make_unique<shell_test::Stream>(host_->port(), events_request(), 4096);
    ASSERT_TRUE(eventually([&] { return hub_->connected() == 1; }));

    const json big = {{"blob", std::string(64 * 1024, 'x')}};
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 300; ++i) (void)hub_->emit("traffic-changed", big);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);

    EXPECT_TRUE(eventually([&] { return hub_->connected() == 0; }));
    // The server ends the slow page's stream.
    EXPECT_TRUE(slow->read_to_end(20s));
    slow.reset();

    // A page that connects again gets what comes from then on.
    shell_test::Stream again(host_->port(), events_request());
    ASSERT_TRUE(eventually([&] { return hub_->connected() == 1; }));
    ASSERT_TRUE(hub_->emit("connection-changed", json{{"state", "idle"}}));
    ASSERT_TRUE(again.read_until("\n\n", 10s) && again.read_until(R"({"state":"idle"})", 10s));
    const auto events = shell_test::parse_events(again.received());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "connection-changed");
}

TEST_F(PageHostTest, StopEndsOpenStreamsAndIdleConnections) {
    start();
    shell_test::Stream events(host_->port(), events_request());
    ASSERT_TRUE(eventually([&] { return hub_->connected() == 1; }));
    // A keep-alive connection waiting for its next request.
    shell_test::Stream idle(host_->port(), std::string("GET / HTTP/1.1\r\n") + host_line() +
                                               "\r\n" + cookie_line() + "\r\n\r\n");
    ASSERT_TRUE(idle.read_until("</html>", 10s));

    const auto began = std::chrono::steady_clock::now();
    host_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_TRUE(events.read_to_end(5s));
    EXPECT_TRUE(idle.read_to_end(5s));
    EXPECT_EQ(hub_->connected(), 0u);
}

}  // namespace
