/*
 * Runs a real page host on a loopback port and talks to it with raw HTTP and WebSocket clients, so
 * that status codes, headers and frames are checked as sent. The fixture supplies an event hub and
 * a command handler that can echo, reject, throw or block. Calls travel from the socket to that
 * handler and come back under their id, while events go from the hub to the connected pages. Tests
 * call start() before using the host, and those that emit events first wait until the hub counts
 * the page. A mutex guards the fixture state shared with the host's threads.
 */
#include "src/shell/page_host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/win_error.hpp"
#include "tests/shell/raw_http.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using shell_test::exchange;
using shell_test::request;
using shell_test::WsClient;
using zorl_cli::shell::CommandResult;
using zorl_cli::shell::EventHub;
using zorl_cli::shell::FileFilter;
using zorl_cli::shell::PageHost;
using zorl_cli::shell::PageHostOptions;

// Has 64 hex digits, the same length as the wrong values tried below, so those are refused for
// their content and not for their length.
const std::string secret = "7f3d19fa510f6f070f8a398476f2ee7e6171a64f6df692723c5c047472c23bd6";

// Polls every 10 ms for state that changes on the host's threads. The predicate is tried before
// the clock is looked at, so it runs at least once, and a condition that already holds returns
// without sleeping.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The JSON type keeps keys in insertion order, which lets tests compare whole replies as strings.
std::string call(std::uint64_t id, std::string_view command, const json& args = json::object()) {
    return json{{"id", id}, {"kind", "invoke"}, {"command", command}, {"args", args}}.dump();
}

// Members are destroyed in reverse order, so the mutex and condition variable go before the host.
// A handler still blocked on them at that point would use dead objects, which is why TearDown
// first lets the slow calls out.
class PageHostTest : public ::testing::Test {
  protected:
    // Commands: "slow" waits until the test lets its `n` through (see release_down_to),
    // "fail" rejects with args.rejection, "throw" throws a system error (access denied),
    // anything else echoes its name and arguments.
    void start(PageHostOptions options = {}, std::size_t queue_bound = 256) {
        // The host keeps working with this hub after start() returns, so the hub is created first
        // and declared before the host, to be destroyed after it.
        hub_ = std::make_unique<EventHub>(queue_bound);
        options.secret = secret;
        if (!options.invoke) {
            // Each call is recorded before its outcome is decided, so call_count() includes calls
            // that reject or throw. A test that passes its own invoke bypasses this record.
            options.invoke = [this](std::string_view name, const json& args) -> CommandResult {
                std::unique_lock lock(mutex_);
                calls_.emplace_back(std::string(name), args);
                if (name == "slow") {
                    ++slow_running_;
                    cv_.notify_all();
                    const int n = args.at("n").get<int>();
                    // The wait gives up the mutex, so other calls can run meanwhile. The gate
                    // starts at the largest int and is lowered by release_down_to(): with
                    // open_from_ at 18, calls 18 and 19 pass while 17 keeps waiting.
                    cv_.wait(lock, [&] { return n >= open_from_; });
                    --slow_running_;
                    cv_.notify_all();
                    return json{{"slow", n}};
                }
                if (name == "fail") return std::unexpected(args.at("rejection"));
                if (name == "throw")
                    throw std::system_error(ERROR_ACCESS_DENIED, std::system_category(),
                                            "读写失败");
                return json{{"command", name}, {"args", args}};
            };
        }
        auto host = PageHost::start(*hub_, std::move(options));
        ASSERT_TRUE(host) << host.error();
        host_ = std::move(*host);
    }

    void TearDown() override {
        // No slow call may outlive the fixture it waits on.
        release_down_to(std::numeric_limits<int>::min());
        std::unique_lock lock(mutex_);
        // The wait is bounded, so a call that never ends cannot hang the whole test run.
        cv_.wait_for(lock, 20s, [&] { return slow_running_ == 0; });
    }

    // Lets every slow call with n >= `n` finish.
    void release_down_to(int n) {
        std::lock_guard lock(mutex_);
        open_from_ = n;
        cv_.notify_all();
    }
    // Waits for exactly this many calls inside the handler, not at least this many. Zero therefore
    // means that all of them have left the wait.
    bool slow_calls_running(int count) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 20s, [&] { return slow_running_ == count; });
    }

    std::string host_line() const { return fmt::format("Host: 127.0.0.1:{}", host_->port()); }
    static std::string cookie_line() { return "Cookie: zorl_session=" + secret; }
    std::unique_ptr<WsClient> page(int receive_buffer = 0) {
        return std::make_unique<WsClient>(
            host_->port(), shell_test::page_headers(host_->port(), secret), receive_buffer);
    }
    shell_test::RawResponse get(std::string_view target) {
        return exchange(host_->port(), request("GET", target, {host_line(), cookie_line()}));
    }
    std::size_t call_count() {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }

    std::unique_ptr<EventHub> hub_;
    std::unique_ptr<PageHost> host_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int open_from_ = std::numeric_limits<int>::max();
    int slow_running_ = 0;
    std::vector<std::pair<std::string, json>> calls_;
};

// The ASSERT leaves only this helper, not the calling test, so the caller goes on with its next
// case. The policy may contain neither a wildcard nor any of the "unsafe" sources.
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
    const std::string cookie = cookie_line();
    struct Case {
        const char* what;
        std::string method;
        std::string target;
        std::vector<std::string> headers;
        int status;
    };
    // Each refused case departs from an accepted request in a single respect where possible. The
    // secret with a tail shows that the whole cookie value is compared and not just its first 64
    // characters. The hand-off cases show that a session link replaces the cookie but not the Host
    // check.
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
        {"post without Origin", "POST", "/", {host, cookie}, 403},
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
        // Refusals and redirects must carry the same protective headers as the page itself.
        expect_security_headers(r, c.what);
    }

    // The page's socket: the same checks, and the page's own Origin always.
    const std::string origin = "Origin: http://127.0.0.1:" + port;
    struct Upgrade {
        const char* what;
        std::vector<std::string> headers;
        int status;
    };
    // The Origin has to match in scheme, address and port. "localhost" is refused although it
    // reaches the same machine, because it is a different origin from 127.0.0.1.
    const std::vector<Upgrade> upgrades = {
        {"from the page", {host, origin, cookie}, 101},
        {"no cookie", {host, origin}, 403},
        {"wrong cookie", {host, origin, "Cookie: zorl_session=" + std::string(64, '0')}, 403},
        {"rebinding Host", {"Host: attacker.example:" + port, origin, cookie}, 403},
        {"Host by name", {"Host: localhost:" + port, origin, cookie}, 403},
        {"no Origin", {host, cookie}, 403},
        {"another origin", {host, "Origin: http://localhost:" + port, cookie}, 403},
        {"another port", {host, "Origin: http://127.0.0.1:1", cookie}, 403},
        {"opaque origin", {host, "Origin: null", cookie}, 403},
    };
    for (const auto& u : upgrades) {
        WsClient client(host_->port(), u.headers);
        EXPECT_EQ(client.status(), u.status) << u.what;
        // A refused upgrade must also end the connection, so the client reads on until the server
        // closes it.
        if (client.status() != 101) {
            EXPECT_TRUE(client.read_to_end(10s)) << u.what;
            continue;
        }
        // A 101 status alone does not show a working socket, so one call is made through it. That
        // is also what makes the count below exactly one.
        client.send_text(call(1, "ping"));
        EXPECT_THAT(client.next_text(10s).value_or(""), ::testing::StartsWith(R"({"id":1,"ok":)"))
            << u.what;
    }
    // Only the one allowed call reached the commands.
    EXPECT_EQ(call_count(), 1u);
}

TEST_F(PageHostTest, TheSocketOpensOnlyForAKeyThatIsTheBase64OfSixteenBytes) {
    start();
    const std::string host = host_line();
    const std::string origin = fmt::format("Origin: http://127.0.0.1:{}", host_->port());
    const std::vector<std::string> from_page = {host, origin, cookie_line()};
    struct Case {
        const char* what;
        std::optional<std::string_view> key;
        int status;
        std::vector<std::string> headers = {};  // the page's own when empty
    };
    // Sixteen bytes make 24 base64 characters ending in "==". Length alone does not settle it,
    // since 18 bytes also give 24 characters, without padding. The last character before the
    // padding carries two data bits and four unused ones that must be zero: Q is 010000 and
    // passes, R is 010001 and is refused although a lenient decoder would get the same bytes.
    const std::vector<Case> cases = {
        {"the sample key", WsClient::sample_key, 101},
        {"another 16 bytes", "x3JJHMbDL1EzLkh9GBhXDw==", 101},
        {"no key", std::nullopt, 400},
        {"empty", "", 400},
        {"abc", "abc", 400},
        {"18 bytes, also 24 characters", "dGhlIHNhbXBsZSBub25jZSEh", 400},
        {"15 bytes", "dGhlIHNhbXBsZSBub25j", 400},
        {"17 bytes", "dGhlIHNhbXBsZSBub25jZSE=", 400},
        {"16 bytes, one pad", "dGhlIHNhbXBsZSBub25jZQ=", 400},
        {"16 bytes, no pad", "dGhlIHNhbXBsZSBub25jZQ", 400},
        {"16 bytes, pad in the middle", "dGhlIHNhbXBsZSBub25jZQ=A", 400},
        {"16 bytes, stray low bits", "dGhlIHNhbXBsZSBub25jZR==", 400},
        {"not the base64 alphabet", "dGhlIHNhbXBsZSBub25j_Q==", 400},
        {"blank inside", "dGhlIHNhbXBs ZSBub25jZQ==", 400},
        {"two keys",
         std::nullopt,
         400,
         {host, origin, cookie_line(), "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
          "Sec-WebSocket-Key: x3JJHMbDL1EzLkh9GBhXDw=="}},
        // Access comes first: a caller without it is refused whatever its key.
        {"bad key, no cookie", "abc", 403, {host, origin}},
    };
    for (const auto& c : cases) {
        // A case with its own header list replaces the page's headers entirely. The two-keys case
        // uses this to send both keys itself, with the client's own key left out.
        WsClient client(host_->port(), c.headers.empty() ? from_page : c.headers, 0, c.key);
        EXPECT_EQ(client.status(), c.status) << c.what;
        if (client.status() != 101) {
            EXPECT_TRUE(client.read_to_end(10s)) << c.what;
            continue;
        }
        client.send_text(call(1, "ping"));
        EXPECT_THAT(client.next_text(10s).value_or(""), ::testing::StartsWith(R"({"id":1,"ok":)"))
            << c.what;
    }
    // Only the two good keys' calls reached the commands, and no refused page stays behind.
    EXPECT_EQ(call_count(), 2u);
    // The host learns that a client has gone on its own threads, a little after the client object
    // is destroyed, so the count is polled.
    EXPECT_TRUE(eventually([&] { return hub_->connected() == 0; }));
}

TEST_F(PageHostTest, SessionLinkSetsAStrictHttpOnlyCookieAndRedirectsHome) {
    start();
    const auto url = host_->session_url();
    ASSERT_EQ(url, fmt::format("http://127.0.0.1:{}/?session={}", host_->port(), secret));
    // The request carries no cookie, as on a browser's first visit. The redirect to "/" then takes
    // the secret out of the address shown.
    const auto r = exchange(host_->port(), request("GET", "/?session=" + secret, {host_line()}));
    ASSERT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"), "/");
    const auto cookie = r.header("set-cookie");
    ASSERT_TRUE(cookie);
    // The semicolon right after the secret shows that the cookie value is the secret and nothing
    // more.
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
        // The socket is the page's one way in; a plain request to it is turned away.
        {"/api/socket", 426, "text/plain"},
        {"/api/events", 404, "text/plain"},
    };
    // get() sends the right Host and cookie, so the statuses here depend on the path alone and not
    // on access.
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
    // A size floor catches an empty or placeholder script, which would still be served with status
    // 200 and the right type.
    EXPECT_GT(get("/assets/index.js").body.size(), 1000u);
}

// Replies are compared as whole strings, so a changed key order, an extra field or an escaped
// Chinese character fails the test. One socket serves the calls in turn, which also shows that a
// rejection or exception leaves it usable.
TEST_F(PageHostTest, RepliesAndRejectionsPassThroughUnchangedUnderTheCallsId) {
    start();
    auto p = page();
    ASSERT_EQ(p->status(), 101);
    p->send_text(call(7, "profile_select", {{"id", "p1"}, {"n", 2}}));
    EXPECT_EQ(p->next_text(10s),
              R"({"id":7,"ok":{"command":"profile_select","args":{"id":"p1","n":2}}})");

    // A rejection record keeps its keys, their order and its Chinese texts.
    const std::string app_error =
        R"({"code":"NOT_FOUND","message":"配置不存在","reason":"它可能已被删除。","hint":"刷新列表后再试。"})";
    p->send_text(call(8, "fail", {{"rejection", json::parse(app_error)}}));
    EXPECT_EQ(p->next_text(10s), R"({"id":8,"err":)" + app_error + "}");
    // A plain-text rejection stays plain text.
    p->send_text(call(9, "fail", {{"rejection", "下载失败"}}));
    EXPECT_EQ(p->next_text(10s), R"({"id":9,"err":"下载失败"})");
    // Without arguments the command gets the empty object.
    p->send_text(R"({"id":10,"kind":"invoke","command":"status"})");
    EXPECT_EQ(p->next_text(10s), R"({"id":10,"ok":{"command":"status","args":{}}})");

    // A command that throws is a rejection with the exception's text, the system's part of it
    // in UTF-8 whatever the code page, and the socket goes on.
    p->send_text(call(16, "throw"));
    // The expected text is built with the same system message helper, because the wording of
    // Windows errors depends on the system's language.
    EXPECT_EQ(
        p->next_text(10s),
        json({{"id", 16}, {"err", "读写失败: " + zorl::base::system_message(ERROR_ACCESS_DENIED)}})
            .dump());
    p->send_text(call(17, "status"));
    EXPECT_EQ(p->next_text(10s), R"({"id":17,"ok":{"command":"status","args":{}}})");

    // A call that is not well formed but has an id is answered with a clear error.
    const auto before = call_count();
    struct Bad {
        const char* text;
        const char* error;
    };
    const Bad bad[] = {
        {R"({"id":11,"kind":"invoke","command":"x","args":[1,2]})",
         "页面调用格式不对：参数不是 JSON 对象"},
        {R"({"id":12,"kind":"invoke","args":{}})", "页面调用格式不对：缺少命令名"},
        {R"({"id":13,"kind":"invoke","command":""})", "页面调用格式不对：缺少命令名"},
        {R"({"id":14,"command":"x"})", "页面调用格式不对：缺少调用类型"},
        {R"({"id":15,"kind":"format_disk"})", "页面调用格式不对：未知的调用类型"},
    };
    for (const auto& b : bad) {
        p->send_text(b.text);
        const auto reply = json::parse(p->next_text(10s).value_or("null"));
        EXPECT_EQ(reply.value("err", ""), b.error) << b.text;
        // The id is read back from the sent text, so the page can match even a format error to the
        // call that caused it.
        EXPECT_EQ(reply.value("id", 0), json::parse(b.text)["id"].get<int>()) << b.text;
    }
    // Malformed calls are answered before they reach the command handler, so the count has not
    // moved.
    EXPECT_EQ(call_count(), before);

    // Without a readable id nothing can be answered: the socket is closed with the policy
    // code, and the page stays connected until then.
    for (const std::string text : {"{broken", "[1,2]", R"({"id":"1","kind":"invoke"})",
                                   R"({"id":-1,"kind":"invoke"})", R"({"id":1.5})"}) {
        // Each text needs a fresh socket, since the host closes the one that received it. The
        // cases cover broken JSON, a message that is no object, and ids that are a string,
        // negative or fractional.
        auto q = page();
        ASSERT_EQ(q->status(), 101);
        q->send_text(text);
        const auto frame = q->next(10s);
        ASSERT_TRUE(frame) << text;
        // Opcode 8 is the WebSocket close frame, and 1008 is the standard code for a policy
        // violation.
        EXPECT_EQ(frame->opcode, 8) << text;
        EXPECT_EQ(q->close_code(), 1008) << text;
    }
    auto binary = page();
    // Opcode 2 marks a binary frame. The content is a valid call, so it is the frame type that
    // gets it refused.
    binary->send(2, call(1, "status"));
    ASSERT_TRUE(binary->next(10s));
    EXPECT_EQ(binary->close_code(), 1008);
    EXPECT_EQ(call_count(), before);
}

TEST_F(PageHostTest, AMessageOverTheLimitClosesTheSocketAsTooBig) {
    PageHostOptions options;
    // With 1024 bytes allowed, 500 letters and the JSON around them fit, while 2000 letters are
    // over the limit by themselves. The standard close code for that is 1009, and the second call
    // never reaches the handler.
    options.max_body = 1024;
    start(std::move(options));
    auto p = page();
    p->send_text(call(1, "import", {{"x", std::string(500, 'a')}}));
    EXPECT_THAT(p->next_text(10s).value_or(""), ::testing::StartsWith(R"({"id":1,"ok":)"));
    p->send_text(call(2, "import", {{"x", std::string(2000, 'a')}}));
    const auto frame = p->next(10s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, 8);
    EXPECT_EQ(p->close_code(), 1009);
    EXPECT_TRUE(p->read_to_end(10s));
    EXPECT_EQ(call_count(), 1u);
    EXPECT_TRUE(eventually([&] { return hub_->connected() == 0; }));
}

TEST_F(PageHostTest, OpenFileDialogAndClipboardCalls) {
    std::mutex m;
    std::vector<std::vector<FileFilter>> dialog_calls;
    std::optional<std::string> chosen = "C:\\Users\\me\\节点.json";
    std::vector<std::string> copied;
    bool clipboard_busy = false;
    PageHostOptions options;
    // The handlers refer to locals of this test, while the host lives in the fixture and outlasts
    // them. That works because ask() waits for each reply, so no handler is still running when the
    // test body ends.
    options.open_file = [&](const std::vector<FileFilter>& filters)
        -> std::expected<std::optional<std::string>, std::string> {
        std::lock_guard lock(m);
        dialog_calls.push_back(filters);
        return chosen;
    };
    options.write_clipboard = [&](std::string_view text) -> std::expected<void, std::string> {
        std::lock_guard lock(m);
        if (clipboard_busy) return std::unexpected(std::string("剪贴板被其他程序占用"));
        copied.emplace_back(text);
        return {};
    };
    start(std::move(options));
    auto p = page();
    auto ask = [&](const json& message) {
        p->send_text(message.dump());
        return p->next_text(10s).value_or("");
    };

    EXPECT_EQ(ask({{"id", 1},
                   {"kind", "open_file"},
                   {"filters", {{{"name", "sing-box 配置"}, {"extensions", {"json"}}}}}}),
              R"({"id":1,"ok":"C:\\Users\\me\\节点.json"})");
    {
        // The lock ends with this block. Held across the next ask(), it would block the handler,
        // which takes the same mutex, and no reply could come.
        std::lock_guard lock(m);
        chosen.reset();
    }
    // An empty choice stands for a cancelled dialog and reaches the page as null, not as an error.
    // The message names no filters, and the check below shows that the handler then gets the same
    // sing-box filter as the first call.
    EXPECT_EQ(ask({{"id", 2}, {"kind", "open_file"}}), R"({"id":2,"ok":null})");
    {
        std::lock_guard lock(m);
        ASSERT_EQ(dialog_calls.size(), 2u);
        for (const auto& filters : dialog_calls) {
            ASSERT_EQ(filters.size(), 1u);
            EXPECT_EQ(filters[0].name, "sing-box 配置");
            EXPECT_EQ(filters[0].extensions, std::vector<std::string>{"json"});
        }
    }
    // A filter whose name is a number is answered with a format error under the call's id, and the
    // socket stays open for the calls that follow.
    EXPECT_EQ(ask({{"id", 3}, {"kind", "open_file"}, {"filters", {{{"name", 1}}}}}),
              R"({"id":3,"err":"页面调用格式不对：文件筛选不对"})");

    EXPECT_EQ(
        ask({{"id", 4}, {"kind", "write_clipboard"}, {"text", "https://例子.test/sub?token=1"}}),
        R"({"id":4,"ok":null})");
    {
        std::lock_guard lock(m);
        EXPECT_EQ(copied, std::vector<std::string>{"https://例子.test/sub?token=1"});
        clipboard_busy = true;
    }
    EXPECT_EQ(ask({{"id", 5}, {"kind", "write_clipboard"}, {"text", "x"}}),
              R"({"id":5,"err":"剪贴板被其他程序占用"})");
    // The misspelt key makes the text missing, which is reported and not treated as a request to
    // copy an empty text.
    EXPECT_EQ(ask({{"id", 6}, {"kind", "write_clipboard"}, {"txt", "x"}}),
              R"({"id":6,"err":"缺少要复制的文本"})");
    std::lock_guard lock(m);
    // Neither the busy clipboard nor the missing text added an entry, so the first copy is still
    // the single one.
    EXPECT_EQ(copied.size(), 1u);
}

TEST_F(PageHostTest, SlowCallsHoldUpNeitherAQuickCallNorAnEventAndAreAnsweredByTheirIds) {
    start();
    auto p = page();
    ASSERT_EQ(p->status(), 101);
    ASSERT_TRUE(eventually([&] { return hub_->connected() == 1; }));
    constexpr int slow = 20;
    for (int n = 0; n < slow; ++n) p->send_text(call(100 + n, "slow", {{"n", n}}));
    // Waiting until all twenty are inside the handler matters: otherwise the quick call could
    // overtake calls that had merely not started yet, which would prove nothing.
    ASSERT_TRUE(slow_calls_running(slow));

    // All twenty are still running: a quick call and an event go straight through.
    const auto began = std::chrono::steady_clock::now();
    p->send_text(call(1, "profiles_list"));
    EXPECT_EQ(p->next_text(10s), R"({"id":1,"ok":{"command":"profiles_list","args":{}}})");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    ASSERT_TRUE(hub_->emit("connection-changed", json{{"state", "idle"}}));
    EXPECT_EQ(p->next_text(10s), R"({"event":"connection-changed","payload":{"state":"idle"}})");

    // The slow ones end last first; each answer carries its own call's id.
    for (int n = slow - 1; n >= 0; --n) {
        // Starting from 19, each step opens the gate for one more call. Its reply is read before
        // the gate is lowered again, so the order of the answers is fixed: ids 119, 118 and so on
        // down to 100.
        release_down_to(n);
        const auto reply = json::parse(p->next_text(10s).value_or("null"));
        EXPECT_EQ(reply, json::parse(fmt::format(R"({{"id":{},"ok":{{"slow":{}}}}})", 100 + n, n)));
    }
}

TEST_F(PageHostTest, EventsArriveInOrderOnlyWhileThePageIsConnected) {
    start();
    // Before any page is connected the events go nowhere, and are not kept for later.
    ASSERT_TRUE(hub_->emit("connection-changed", json{{"state", "connecting"}}));
    auto p = page();
    ASSERT_EQ(p->status(), 101);
    // The client can see status 101 before the host has subscribed the page to the hub. An event
    // sent in that gap would be lost, so the test waits for the hub's count.
    ASSERT_TRUE(eventually([&] { return hub_->connected() == 1; }));

    ASSERT_TRUE(
        hub_->emit("connection-changed", json{{"state", "connected"}, {"node", "香港 01"}}));
    ASSERT_TRUE(hub_->emit("traffic-changed", json{{"up", 1}, {"down", 2}}));
    ASSERT_TRUE(hub_->emit("profiles-changed", nullptr));
    // This being the first message read also shows that the earlier "connecting" event was not
    // stored and delivered late.
    EXPECT_EQ(p->next_text(10s),
              R"({"event":"connection-changed","payload":{"state":"connected","node":"香港 01"}})");
    EXPECT_EQ(p->next_text(10s), R"({"event":"traffic-changed","payload":{"up":1,"down":2}})");
    EXPECT_EQ(p->next_text(10s), R"({"event":"profiles-changed","payload":null})");

    // A payload that cannot be written as JSON (text that is not UTF-8) is dropped with an
    // error, and the stream goes on.
    EXPECT_FALSE(hub_->emit("sync-changed", json{{"name", "\xff\xfe"}}));
    ASSERT_TRUE(hub_->emit("connection-changed", json{{"state", "idle"}}));
    EXPECT_EQ(p->next_text(10s), R"({"event":"connection-changed","payload":{"state":"idle"}})");
}

TEST_F(PageHostTest, AnIdleSocketIsPingedAndAPageThatNeverAnswersIsDisconnected) {
    PageHostOptions options;
    // A short interval lets several pings fall within the test's time.
    options.keep_alive = 300ms;
    start(std::move(options));
    auto alive = page();
    auto silent = page();
    silent->answer_pings = false;
    ASSERT_TRUE(eventually([&] { return hub_->connected() == 2; }));
    // Both are read in turns; the answering page stays, the silent one is cut off once it
    // let a ping go unanswered.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool silent_ended = false;
    while (!silent_ended && std::chrono::steady_clock::now() < deadline) {
        (void)alive->next(50ms);
        // Reading the silent page takes in its pings without answering them, so the missing answer
        // is what ends it, not a stalled connection.
        silent_ended = silent->read_to_end(50ms);
    }
    EXPECT_TRUE(silent_ended);
    EXPECT_GE(silent->pings, 1);
    // Gives the answering page up to another second of reading, several 300 ms intervals, to show
    // that it outlives the point where the silent one was cut off.
    for (int i = 0; i < 20; ++i) (void)alive->next(50ms);
    EXPECT_GE(alive->pings, 2);
    EXPECT_EQ(hub_->connected(), 1u);
    alive->send_text(call(1, "status"));
    EXPECT_TRUE(alive->next_text(10s));
}

TEST_F(PageHostTest, RacingPublishersKeepTheirOwnOrder) {
    start();
    auto p = page();
    ASSERT_TRUE(eventually([&] { return hub_->connected() == 1; }));
    // Twice 100 makes 200 messages, below the default bound of 256, so even if nothing were sent
    // before both threads finish, the page would not be dropped.
    constexpr int per_publisher = 100;  // both together stay within the page's queue
    auto publish = [&](int who) {
        for (int i = 0; i < per_publisher; ++i)
            (void)hub_->emit("connection-changed", json{{"from", who}, {"n", i}});
    };
    std::thread a(publish, 0), b(publish, 1);
    a.join();
    b.join();
    // Holds the next number expected from each publisher. How the two streams interleave is left
    // open; just the order within each one is checked.
    int next[2] = {0, 0};
    for (int i = 0; i < 2 * per_publisher; ++i) {
        const auto message = json::parse(p->next_text(10s).value_or("null"));
        ASSERT_TRUE(message.is_object()) << i;
        const int who = message["payload"]["from"];
        EXPECT_EQ(message["payload"]["n"].get<int>(), next[who]) << message.dump();
        // Continues from the number received, not the one expected, so one gap is reported once
        // and does not fail every later message.
        next[who] = message["payload"]["n"].get<int>() + 1;
    }
    EXPECT_EQ(next[0], per_publisher);
    EXPECT_EQ(next[1], per_publisher);
}

TEST_F(PageHostTest, APageThatDoesNotReadIsDisconnectedWithoutHoldingUpTheEmitter) {
    // A queue of four messages and a small receive buffer make the page fall behind quickly.
    start({}, 4);
    auto slow = page(4096);
    ASSERT_EQ(slow->status(), 101);
    ASSERT_TRUE(eventually([&] { return hub_->connected() == 1; }));

    const json big = {{"blob", std::string(64 * 1024, 'x')}};
    const auto began = std::chrono::steady_clock::now();
    // 300 events of 64 KiB come to almost 19 MiB, far more than the client's buffer and the queue
    // can take. Nothing reads them, so sending stalls, the queue overflows and the hub drops the
    // page.
    for (int i = 0; i < 300; ++i) (void)hub_->emit("traffic-changed", big);
    // Sending to a stalled socket could block without limit, so the time bound shows that emit()
    // queues and returns without waiting for the page.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);

    EXPECT_TRUE(eventually([&] { return hub_->connected() == 0; }));
    // The server ends the slow page's socket.
    EXPECT_TRUE(slow->read_to_end(20s));
    slow.reset();

    // A page that connects again gets what comes from then on.
    auto again = page();
    // The count of one can only be the new page, since the hub was seen empty before it connected.
    ASSERT_TRUE(eventually([&] { return hub_->connected() == 1; }));
    ASSERT_TRUE(hub_->emit("connection-changed", json{{"state", "idle"}}));
    EXPECT_EQ(again->next_text(10s),
              R"({"event":"connection-changed","payload":{"state":"idle"}})");
}

TEST_F(PageHostTest, AnAcceptThatKeepsFailingIsTriedAgainLessOftenAndLoggedOncePerRun) {
    zorl::test::LogCapture logs;
    // Every accept fails at once, as when the system has no handles left, until told not to.
    struct Fault {
        std::mutex m;
        bool failing = true;
        std::vector<std::chrono::steady_clock::time_point> tries;
    };
    // The host keeps the hook below until the fixture is torn down, after this test's locals are
    // gone, so the state is shared by ownership and not by reference.
    auto fault = std::make_shared<Fault>();
    PageHostOptions options;
    // Zero lets the accept go ahead, and any other value is taken as its error code. Tries are
    // recorded only while failing, so an empty list later means that no further failure was
    // injected.
    options.accept_fault = [fault] {
        std::lock_guard lock(fault->m);
        if (!fault->failing) return 0;
        fault->tries.push_back(std::chrono::steady_clock::now());
        return WSAEMFILE;
    };
    auto tries = [&] {
        std::lock_guard lock(fault->m);
        return fault->tries;
    };
    // Switching and clearing happen under one lock, so a try from the old run cannot slip into the
    // new list.
    auto set_failing = [&](bool failing) {
        std::lock_guard lock(fault->m);
        fault->failing = failing;
        fault->tries.clear();
    };
    const auto page_lines = [&] {
        std::vector<std::string> lines;
        for (const auto& r : logs.records_of("zorl_cli_lib::page_host"))
            lines.push_back(fmt::format("{} {}", zorl::base::log::level_name(r.level), r.message));
        return lines;
    };
    const std::string failure_line =
        "WARN 页面服务接受连接失败，稍后重试：" + zorl::base::system_message(WSAEMFILE);
    start(std::move(options));

    // The pauses between the tries: 50 ms, doubling, at most 1 s. A timer never ends early,
    // so each pause is at least its length; the last one shows the cap (uncapped: 1.6 s).
    ASSERT_TRUE(eventually([&] { return tries().size() >= 7; }, 20s));
    // Seven tries give the six gaps compared below. The copy is taken before the failures are
    // switched off, which empties the list.
    const auto run = tries();
    set_failing(false);
    const std::chrono::milliseconds pauses[] = {50ms, 100ms, 200ms, 400ms, 800ms, 1000ms};
    for (std::size_t i = 0; i < std::size(pauses); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(run[i + 1] - run[i]);
        // The 5 ms allowance covers clock granularity and the rounding down to whole milliseconds.
        EXPECT_GE(gap, pauses[i] - 5ms) << i;
    }
    // Lower bounds alone would also accept a pause that kept doubling. The sixth would then be
    // 1600 ms, so staying under 1550 ms shows the cap.
    EXPECT_LT(run[6] - run[5], 1550ms);
    // The whole run of failures is one log line.
    EXPECT_EQ(page_lines(), std::vector{failure_line});

    // Once the failure ends the host accepts again (at the next try, within a second).
    EXPECT_EQ(get("/").status, 200);
    EXPECT_TRUE(tries().empty());

    // The success started the pauses afresh: a new run begins with 50 ms again, and is
    // logged once more.
    set_failing(true);
    EXPECT_EQ(get("/").status, 200);  // the accept already waiting succeeds
    ASSERT_TRUE(eventually([&] { return tries().size() >= 3; }, 20s));
    const auto second = tries();
    // Without a fresh start the first pause of this run would still be about a second. A gap under
    // 500 ms leaves room for a slow machine around the expected 50 ms.
    EXPECT_LT(second[1] - second[0], 500ms);
    EXPECT_EQ(page_lines(), (std::vector{failure_line, failure_line}));
    set_failing(false);
    EXPECT_EQ(get("/").status, 200);
    auto p = page();
    EXPECT_EQ(p->status(), 101);
}

TEST_F(PageHostTest, StopClosesEverySocketAtOnceWithoutWaitingForCallsInFlight) {
    start();
    auto p = page();
    ASSERT_TRUE(eventually([&] { return hub_->connected() == 1; }));
    p->send_text(call(1, "slow", {{"n", 0}}));
    // The call must be inside the handler before stop() is tried, since a call not yet started
    // would not show whether stop() waits.
    ASSERT_TRUE(slow_calls_running(1));
    // A keep-alive connection waiting for its next request.
    shell_test::Stream idle(host_->port(), std::string("GET / HTTP/1.1\r\n") + host_line() +
                                               "\r\n" + cookie_line() + "\r\n\r\n");
    // The response is read to the end of the page while the connection stays open, leaving it idle
    // between two requests when the host stops.
    ASSERT_TRUE(idle.read_until("</html>", 10s));

    const auto began = std::chrono::steady_clock::now();
    host_->stop();
    // The slow call stays blocked until it is released further down, so a stop() that waited for
    // it could not return within this time.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    EXPECT_TRUE(p->read_to_end(5s));
    EXPECT_TRUE(idle.read_to_end(5s));
    EXPECT_EQ(hub_->connected(), 0u);

    // The host is gone before the call ends: its answer is dropped, nothing else happens.
    host_.reset();
    // The blocked handler uses the fixture's mutex and counters, not the host, so it can still
    // finish here. Its answer then has no socket to go to.
    release_down_to(0);
    EXPECT_TRUE(slow_calls_running(0));
    // The hub does not depend on the host: with no page connected, emitting still succeeds.
    ASSERT_TRUE(hub_->emit("connection-changed", json{{"state", "idle"}}));
}

}  // namespace
