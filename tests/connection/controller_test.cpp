/*
 * Checks the HTTP client for the kernel's control port: how tags are encoded into paths, how a
 * group's current node is read and changed, and what text each kind of failure gives. The
 * encoding, status and selector tests are plain function calls. The client tests talk either to
 * the kernel started by the rig, which keeps a real selection, or to a small server with fixed
 * replies for answers that are hard to provoke otherwise. Failures come back as values in the
 * result, while a missing "now" is a success without a value.
 */
#include "src/connection/controller.hpp"

#include <gtest/gtest.h>

#include "tests/connection/rig.hpp"
#include "tests/support/http_test_server.hpp"

namespace zorl_cli {
namespace {

using nlohmann::json;
using zorl::test::group_of;
using zorl::test::Rig;

// A blank becomes %20 in a path segment but + in a query value. The slash has to be encoded as
// well, or a tag such as "01/a" would turn into two segments. Text outside ASCII is encoded byte
// by byte from its UTF-8 form, so one Chinese character gives three escapes.
TEST(ControllerEncoding, TagsBecomeOneSegmentAndQueryValuesFormValues) {
    EXPECT_EQ(controller::encode_segment("香港 01/a"), "%E9%A6%99%E6%B8%AF%2001%2Fa");
    // Left as they are, ? and # would end the path, and % would be read as the start of an escape.
    EXPECT_EQ(controller::encode_segment("a?b#c%d e"), "a%3Fb%23c%25d%20e");
    EXPECT_EQ(controller::encode_segment("Az09-._~"), "Az09-._~");
    EXPECT_EQ(controller::encode_query_value("http://x.y/generate_204?a=b c"),
              "http%3A%2F%2Fx.y%2Fgenerate_204%3Fa%3Db+c");
}

// A status without a known phrase still shows its number, with a placeholder after it.
TEST(ControllerStatus, StatusWithReasonPhrase) {
    EXPECT_EQ(controller::status_text(404), "404 Not Found");
    EXPECT_EQ(controller::status_text(503), "503 Service Unavailable");
    EXPECT_EQ(controller::status_text(599), "599 <unknown status code>");
}

// Tags that a subscription may hold reach the kernel as the same tag: GET, PUT and read-back.
TEST(ControllerClient, OddTagsReachTheKernelAsTheSameTag) {
    Rig rig;
    // The first tag is the group's selection before any PUT, which the first read below relies on.
    // The others hold characters that mean something in a URL, and "plain" is the control.
    const std::vector<std::string> nodes{"香港 01/a", "x?y#z", "100%", "plain"};
    rig.start_kernel(group_of(nodes, "组 / 选择"));
    const auto& http = rig.http();
    EXPECT_EQ(controller::get(http, rig.addr(), rig.secret(), "组 / 选择").value(), "香港 01/a");
    for (const auto& node : nodes) {
        // The read-back below proves something only if the PUT was accepted, so a refusal ends the
        // test here.
        ASSERT_TRUE(controller::put(http, rig.addr(), rig.secret(), "组 / 选择", node)) << node;
        EXPECT_EQ(controller::get(http, rig.addr(), rig.secret(), "组 / 选择").value(), node);
    }
    // A node's own entry has no "now": nothing, no error.
    EXPECT_EQ(controller::get(http, rig.addr(), rig.secret(), "plain").value(), std::nullopt);
    // The PUT body carries the tag unencoded; the path carries it as one encoded segment.
    const auto puts = rig.requests_to("/proxies/%E7%BB%84%20%2F%20%E9%80%89%E6%8B%A9");
    // With no recorded request the loop below would pass without checking anything.
    ASSERT_FALSE(puts.empty());
    bool saw_body = false;
    // The path is the same for reading and changing the group, so GETs are in this list too. All
    // of them must carry the secret, but only a PUT can supply the body.
    for (const auto& r : puts) {
        EXPECT_EQ(r.authorization, "Bearer s3cret");
        if (r.method == "PUT" && r.body == R"({"name":"香港 01/a"})") saw_body = true;
    }
    EXPECT_TRUE(saw_body);
    EXPECT_TRUE(controller::ping(http, rig.addr(), rig.secret()));
}

TEST(ControllerClient, ErrorTable) {
    Rig rig;
    // Without a name of its own the group is called "proxy", which the last check uses: there the
    // group exists and only the member is wrong, hence 400 and not 404.
    rig.start_kernel(group_of({"A", "B"}));
    const auto& http = rig.http();
    // Wrong secret: 401.
    EXPECT_EQ(controller::get(http, rig.addr(), "wrong", "proxy").error(),
              "控制口返回 HTTP 401 Unauthorized");
    // ping answers only yes or no, so a controller that replies but refuses the secret counts as
    // no.
    EXPECT_FALSE(controller::ping(http, rig.addr(), "wrong"));
    // Unknown group: 404.
    EXPECT_EQ(controller::get(http, rig.addr(), rig.secret(), "nope").error(),
              "控制口返回 HTTP 404 Not Found");
    EXPECT_EQ(controller::put(http, rig.addr(), rig.secret(), "nope", "A").error(),
              "控制口返回 HTTP 404 Not Found");
    // A member that is not in the group: 400.
    EXPECT_EQ(controller::put(http, rig.addr(), rig.secret(), "proxy", "C").error(),
              "控制口返回 HTTP 400 Bad Request");
}

TEST(ControllerClient, FailingControllers) {
    // Nothing in this test listens on this port, so connecting to it fails.
    const std::uint16_t refused = zorl::test::free_tcp_port();
    const auto http = *http_client::build();
    const std::string refused_addr = "127.0.0.1:" + std::to_string(refused);
    auto err = controller::get(http, refused_addr, "s", "proxy");
    ASSERT_FALSE(err);
    // Only the prefix is compared, because the rest comes from the transport and can vary.
    EXPECT_TRUE(err.error().starts_with("控制口不可达：")) << err.error();
    EXPECT_TRUE(controller::put(http, refused_addr, "s", "proxy", "A")
                    .error()
                    .starts_with("控制口不可达："));
    EXPECT_FALSE(controller::ping(http, refused_addr, "s"));

    zorl::test::HttpTestServer server;
    const std::string addr = "127.0.0.1:" + std::to_string(server.port());
    // A body that is not JSON is an error even with status 200. Valid JSON without a "now", such
    // as null or a list, is a success without a value, and an empty "now" stays an empty text.
    server.route("/proxies/bad", zorl::test::Reply::text(200, "<html>"));
    server.route("/proxies/null", zorl::test::Reply::text(200, "null"));
    server.route("/proxies/list", zorl::test::Reply::text(200, "[1,2]"));
    server.route("/proxies/empty", zorl::test::Reply::text(200, R"({"now":""})"));
    server.route("/proxies/busy", zorl::test::Reply::text(503, "busy"));
    server.route("/proxies/hang", zorl::test::Reply::silent());
    server.route("/version", zorl::test::Reply::silent());

    EXPECT_TRUE(
        controller::get(http, addr, "s", "bad").error().starts_with("控制口返回的不是 JSON："));
    EXPECT_EQ(controller::get(http, addr, "s", "null").value(), std::nullopt);
    EXPECT_EQ(controller::get(http, addr, "s", "list").value(), std::nullopt);
    EXPECT_EQ(controller::get(http, addr, "s", "empty").value(), "");
    EXPECT_EQ(controller::get(http, addr, "s", "busy").error(),
              "控制口返回 HTTP 503 Service Unavailable");

    // A controller that never answers: the request's own limit ends it.
    const auto t0 = std::chrono::steady_clock::now();
    // A timeout gives the same prefix as a refused connection, so callers cannot tell the two
    // apart by it.
    auto hung = controller::get(http, addr, "s", "hang", std::chrono::milliseconds(300));
    EXPECT_TRUE(hung.error().starts_with("控制口不可达：")) << hung.error();
    EXPECT_FALSE(controller::ping(http, addr, "s", std::chrono::milliseconds(300)));
    // Two calls of 300 ms each need about 0.6 s. The wide bound allows for a slow machine and
    // still notices a limit that is ignored.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST(ControllerReadSelector, FirstMatchingGroupInByteOrder) {
    // "proxy" comes before "Zed" in this text, so finding "Zed" shows that the order is that of
    // the sorted keys and not of the input.
    const json proxies = json::parse(R"({
        "proxy": {"type":"Selector","now":"b"},
        "auto": {"type":"URLTest","now":"a"},
        "node": {"type":"Shadowsocks"},
        "Zed": {"type":"selector","now":7}})");
    using Found = std::optional<std::pair<std::string, std::optional<std::string>>>;
    // "Zed" sorts before "proxy" (capitals first); its now is not a text.
    EXPECT_EQ(controller::read_selector(proxies, "selector"), (Found{{"Zed", std::nullopt}}));
    EXPECT_EQ(controller::read_selector(proxies, "urltest"), (Found{{"auto", "a"}}));
    EXPECT_EQ(controller::read_selector(proxies, "URLTEST"), (Found{{"auto", "a"}}));
    // No matching group empties the outer optional. A matching group whose "now" is unusable
    // empties only the inner one, as with "Zed" above.
    EXPECT_EQ(controller::read_selector(proxies, "fallback"), std::nullopt);
    EXPECT_EQ(controller::read_selector(json::object(), "selector"), std::nullopt);
    const json only = json::parse(R"({"proxy": {"type":"Selector","now":"b"}})");
    EXPECT_EQ(controller::read_selector(only, "selector"), (Found{{"proxy", "b"}}));
}

}  // namespace
}  // namespace zorl_cli
