#include "src/connection/speed.hpp"

#include <gtest/gtest.h>

#include "tests/connection/rig.hpp"
#include "tests/support/http_test_server.hpp"

namespace zorl_cli {
namespace {

using nlohmann::json;
using zorl::test::Rig;

// Shortens only the pause between attempts. request_limit keeps its default, and the test that
// needs a shorter one sets it on its own copy.
speed::Timing fast() {
    speed::Timing t;
    t.retry_pause = std::chrono::milliseconds(50);
    return t;
}

TEST(ProbeDelay, AgainstTheStandInKernel) {
    Rig rig;
    // The last tag holds a space, a slash and non-ASCII characters, so it fails unless the tag is
    // encoded before it goes into the path.
    json outbounds = zorl::test::group_of({"fast", "broken", "slow", "节点 1/a"});
    rig.start_kernel(
        outbounds,
        {{"delays", {{"fast", 25}, {"broken", "error"}, {"slow", "timeout"}, {"节点 1/a", 33}}}});
    const auto probe = [&](std::string_view tag) {
        return speed::probe_delay(rig.http(), rig.addr(), rig.secret(), tag, fast());
    };
    EXPECT_EQ(probe("fast").value(), 25u);
    EXPECT_EQ(probe("节点 1/a").value(), 33u);
    // This tag is not among the outbounds. The probe answers with a fixed text of its own in place
    // of the HTTP status form used for the next two.
    EXPECT_EQ(probe("unknown").error(), "节点还没生效");
    EXPECT_EQ(probe("broken").error(),
              "测速失败（HTTP 503 Service Unavailable）："
              R"({"message":"An error occurred in the delay test"})"
              "\n");  // the body as the kernel sent it, line break included
    // The kernel's own 3000 ms limit answers 504 with its JSON message.
    EXPECT_EQ(probe("slow").error(),
              "测速失败（HTTP 504 Gateway Timeout）："
              R"({"message":"Timeout"})"
              "\n");

    // The request: the tag as one segment, the timeout and the encoded plain-HTTP test address.
    const auto sent = rig.requests_to("/proxies/%E8%8A%82%E7%82%B9%201%2Fa/delay");
    // One probe makes one request; repeating is left to test_worker. The lookup compares the path
    // without its query, which the next check covers.
    ASSERT_EQ(sent.size(), 1u);
    // 节 becomes %E8%8A%82, the space %20 and the slash %2F. A bare slash would split the tag into
    // two path segments.
    EXPECT_EQ(sent[0].target,
              std::string("/proxies/%E8%8A%82%E7%82%B9%201%2Fa/delay?timeout=3000&url=") +
                  "http%3A%2F%2Fcp.cloudflare.com%2Fgenerate_204");
    EXPECT_EQ(sent[0].authorization, "Bearer s3cret");
}

TEST(ProbeDelay, ReplyShapes) {
    zorl::test::HttpTestServer server;
    const std::string addr = "127.0.0.1:" + std::to_string(server.port());
    server.route("/proxies/zero/delay", zorl::test::Reply::text(200, R"({"delay":0})"));
    server.route("/proxies/neg/delay", zorl::test::Reply::text(200, R"({"delay":-5})"));
    server.route("/proxies/frac/delay", zorl::test::Reply::text(200, R"({"delay":12.5})"));
    server.route("/proxies/text/delay", zorl::test::Reply::text(200, R"({"delay":"12"})"));
    server.route("/proxies/none/delay", zorl::test::Reply::text(200, R"({"ok":true})"));
    server.route("/proxies/html/delay", zorl::test::Reply::text(200, "<html>"));
    // 300 characters of three UTF-8 bytes each, 900 bytes in all, to show where a long error body
    // is cut.
    std::string long_body;
    for (int i = 0; i < 300; ++i) long_body += "错";
    server.route("/proxies/long/delay", zorl::test::Reply::text(500, long_body));
    const auto http = *http_client::build();
    const auto probe = [&](std::string_view tag) {
        return speed::probe_delay(http, addr, "s", tag, fast());
    };
    // Zero is a valid delay and must not be taken for a missing one.
    EXPECT_EQ(probe("zero").value(), 0u);
    // Valid JSON is not enough: -5, 12.5, the string "12" and an absent field are all refused with
    // the same text, neither rounded nor converted.
    for (const char* tag : {"neg", "frac", "text", "none"})
        EXPECT_EQ(probe(tag).error(), "测速响应缺少 delay") << tag;
    EXPECT_EQ(probe("html").error(), "测速响应不是 JSON");
    // The body is cut to 120 characters, not bytes: 360 bytes remain here. A cut at 120 bytes
    // would leave only 40 characters. The comparison is exact, so no ellipsis follows.
    std::string expected_start;
    for (int i = 0; i < 120; ++i) expected_start += "错";
    EXPECT_EQ(probe("long").error(),
              "测速失败（HTTP 500 Internal Server Error）：" + expected_start);

    // A controller that never answers: the request's own limit (6 s by default) ends it.
    server.route("/proxies/hang/delay", zorl::test::Reply::silent());
    speed::Timing short_limit = fast();
    short_limit.request_limit = std::chrono::milliseconds(300);
    const auto t0 = std::chrono::steady_clock::now();
    auto hung = speed::probe_delay(http, addr, "s", "hang", short_limit);
    EXPECT_TRUE(hung.error().starts_with("控制口请求失败：")) << hung.error();
    // The bound lies between the 300 ms set here and the 6 s default, so passing shows that the
    // given limit was the one applied.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(speed::Timing{}.request_limit, std::chrono::seconds(6));

    // A controller that is not listening.
    const std::string refused = "127.0.0.1:" + std::to_string(zorl::test::free_tcp_port());
    auto r = speed::probe_delay(http, refused, "s", "a", fast());
    EXPECT_TRUE(r.error().starts_with("控制口请求失败：")) << r.error();
}

TEST(TestWorker, RetriesOnceAfterThePause) {
    zorl::test::HttpTestServer server;
    const std::string addr = "127.0.0.1:" + std::to_string(server.port());
    // The listed replies are given out in order, one per request, so the first attempt fails and
    // the second succeeds.
    server.route("/proxies/flaky/delay",
                 std::vector<zorl::test::Reply>{zorl::test::Reply::text(503, "first"),
                                               zorl::test::Reply::text(200, R"({"delay":77})")});
    // The two failures differ in status and body, so the returned text shows which attempt it came
    // from.
    server.route("/proxies/dead/delay",
                 std::vector<zorl::test::Reply>{zorl::test::Reply::text(503, "first"),
                                               zorl::test::Reply::text(404, "second")});
    const auto http = *http_client::build();
    EXPECT_EQ(speed::test_worker(http, addr, "s", "flaky", {}, fast()).value(), 77u);
    // Both fail: the first attempt's text.
    EXPECT_EQ(speed::test_worker(http, addr, "s", "dead", {}, fast()).error(),
              "测速失败（HTTP 503 Service Unavailable）：first");
    // Two requests for flaky and two for dead: a success ends the work, and a second failure is
    // not followed by a third attempt.
    EXPECT_EQ(server.request_count(), 4u);

    // Not listening: the first text, after two attempts.
    const std::string refused = "127.0.0.1:" + std::to_string(zorl::test::free_tcp_port());
    auto r = speed::test_worker(http, refused, "s", "a", {}, fast());
    EXPECT_TRUE(r.error().starts_with("控制口请求失败：")) << r.error();

    // A stop during the pause ends the worker with the first error at once.
    std::stop_source stop;
    // Requested before the call, so the stop is already there when the worker reaches its pause
    // and no second thread is needed to time it.
    stop.request_stop();
    speed::Timing slow_pause = fast();
    // A worker that slept through this pause would run far past the 5 s bound below.
    slow_pause.retry_pause = std::chrono::seconds(30);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(speed::test_worker(http, addr, "s", "dead", stop.get_token(), slow_pause));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

}  // namespace
}  // namespace zorl_cli
