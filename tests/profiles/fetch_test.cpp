/*
 * Checks how a subscription link becomes an HTTP request and how the answer becomes either the
 * body text or a FetchError. Most tests set up a reply on a local server, build the request with
 * request_for, swap in the local URL and pass it to download along with the token. Failures are
 * compared as whole errors, so the exact Chinese message is part of what is tested. The header
 * parser, the line picker and the mapping of transport errors are also called directly, without a
 * server.
 */
#include "src/profiles/fetch.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "tests/support/http_test_server.hpp"
#include "zorl_build_config.hpp"

namespace zorl_cli::fetch {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zorl::test::HttpTestServer;
using zorl::test::Reply;
using Kind = FetchError::Kind;

// The configured prefix comes first because link() has to get this token through the real link
// parser. The rest mixes upper and lower case, digits, '-' and '_'.
const std::string kToken =
    std::string(zorl::build::token_prefix) + "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
constexpr std::string_view kPath = "/v1/mobile/profile";

// The user name "anyone" and the trailing slash differ on purpose from what the tests expect to be
// sent: user "zorl" and a path without the slash.
subscription_url::SubscriptionLink link(std::string_view host = "sub.example.com") {
    auto parsed = subscription_url::parse(
        fmt::format("https://anyone:{}@{}/v1/mobile/profile/", kToken, host));
    EXPECT_TRUE(parsed.has_value());
    return *parsed;
}

// Built on the first call and then reused; each caller gets a copy of the one client, so tests in
// the same process share it.
http_client::Client shared_client() {
    static auto client = http_client::build();
    EXPECT_TRUE(client.has_value());
    return *client;
}

// The link's own request, aimed at the local server with a short time limit.
std::expected<std::string, FetchError> fetch_from(const HttpTestServer& server,
                                                  std::chrono::milliseconds timeout = 5s) {
    auto req = request_for(link(), timeout);
    // Only the URL is replaced, after request_for has run, so the credentials and the time limit
    // stay the ones made for the link.
    req.url = server.url(kPath);
    auto got = download(shared_client(), req, kToken);
    if (!got) {
        // Every failure that passes through this helper is also checked for a leaked token. Tests
        // that call download directly do without this check.
        EXPECT_EQ(got.error().message.find(kToken), std::string::npos);
    }
    return got;
}

FetchError other(std::string message) { return FetchError::other(std::move(message)); }

TEST(FetchRequest, GoesToTheDisplayFormWithBasicCredentialsOnly) {
    // The host is lowered, the default port 443 is dropped and any other port, such as 8443, is
    // kept. All three lose the trailing slash that link() adds.
    for (const auto& [host, url] : std::vector<std::pair<std::string, std::string>>{
             {"Sub.Example.com", "https://sub.example.com/v1/mobile/profile"},
             {"sub.example.com:443", "https://sub.example.com/v1/mobile/profile"},
             {"sub.example.com:8443", "https://sub.example.com:8443/v1/mobile/profile"},
         }) {
        const auto req = request_for(link(host));
        EXPECT_EQ(req.method, "GET");
        EXPECT_EQ(req.url, url);
        // No limit is passed to request_for here, so this is its default.
        EXPECT_EQ(req.timeout, 20s);
        ASSERT_EQ(req.headers.size(), 1u);
        EXPECT_EQ(req.headers[0].name, "Authorization");
        ASSERT_TRUE(req.headers[0].value.starts_with("Basic "));
        // Six characters is the length of "Basic " with its space; the rest is the base64 of user
        // and password.
        const auto decoded = zorl::base::base64::decode(req.headers[0].value.substr(6));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), "zorl:" + kToken);
    }
}

TEST(FetchDownload, SendsCredentialsToTheFixedPathAndReturnsTheBodyAsReceived) {
    HttpTestServer server;
    // White space at both ends shows up any trimming or line-end conversion, and a JSON parser
    // would not notice either.
    const std::string body = " {\"outbounds\":[]}\r\n\t";
    server.route(std::string(kPath), Reply::text(200, body));

    EXPECT_EQ(fetch_from(server), body);

    const auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "GET");
    // The path arrives without the trailing slash and with no query string, since the whole
    // request target is compared.
    EXPECT_EQ(got[0].target, kPath);
    const auto auth = got[0].header("authorization");
    ASSERT_TRUE(auth);
    ASSERT_TRUE(auth->starts_with("Basic "));
    const auto decoded = zorl::base::base64::decode(auth->substr(6));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), "zorl:" + kToken);
    EXPECT_EQ(got[0].header("user-agent"), http_client::user_agent());
}

TEST(FetchDownload, EmptyBodyIsAnEmptyText) {
    HttpTestServer server;
    server.route(std::string(kPath), Reply::text(200, ""));
    // An empty 200 reply counts as success here; judging whether the text is a usable profile is
    // not part of the download.
    EXPECT_EQ(fetch_from(server), "");
}

TEST(FetchDownload, SizeLimitHoldsForAnnouncedAndStreamedBodies) {
    using Framing = Reply::Framing;
    // This message gives only the limit: without an announced length the total is unknown when the
    // limit is passed. The announced case in the next test names the size as well.
    const std::string too_large_streamed = "配置过大（超过 524288 字节上限）";
    struct Case {
        std::string name;
        Framing framing;
        std::size_t size;
        std::size_t piece_size;
        std::optional<std::string> error;  // none: the body is accepted
    };
    // The limit itself is still accepted: 128 chunks of 4096 make exactly 524288 bytes. One byte
    // more, in chunks of 1000, gives 524 full chunks and a last one of 289 that crosses the limit
    // part way through. The far larger body is there so that reading has to stop on a stream that
    // goes well beyond it.
    const std::vector<Case> cases = {
        {"announced, at the limit", Framing::content_length, body_limit, 0, std::nullopt},
        {"streamed, at the limit", Framing::until_close, body_limit, 0, std::nullopt},
        {"chunked, at the limit", Framing::chunked, body_limit, 4096, std::nullopt},
        {"streamed, one past", Framing::until_close, body_limit + 1, 0, too_large_streamed},
        {"chunked, one past", Framing::chunked, body_limit + 1, 1000, too_large_streamed},
        {"chunked, far past", Framing::chunked, 4 * body_limit, 65536, too_large_streamed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server;
        Reply r = Reply::text(200, std::string(c.size, 'x'));
        r.framing = c.framing;
        r.piece_size = c.piece_size;
        server.route(std::string(kPath), r);
        const auto got = fetch_from(server);
        if (c.error) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), other(*c.error));
        } else {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(got->size(), c.size);
        }
    }
}

TEST(FetchDownload, AnnouncedLengthPastTheLimitIsRefusedWithoutReadingTheBody) {
    HttpTestServer server;
    // Announces one byte past the limit and sends nothing: reading would run into the
    // time limit instead of giving the size message.
    Reply r = Reply::text(200, "");
    // Overrides the length header only; the body stays empty.
    r.content_length = body_limit + 1;
    server.route(std::string(kPath), r);

    const auto started = Clock::now();
    const auto got = fetch_from(server, 3s);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), other("配置过大（524289 字节，上限 524288）"));
    // Must stay below the 3 s limit passed above, or a run that waited for the body could pass as
    // well.
    EXPECT_LT(Clock::now() - started, 2s);
}

TEST(FetchDownload, BodyMustBeUtf8AsAWhole) {
    HttpTestServer server;
    // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8, so no decoder state can make this text
    // acceptable.
    server.route("/bad", Reply::text(200, "{\"tag\":\"\xff\xfe\"}"));
    // A character split across pieces is still one valid character.
    Reply split = Reply::text(200, "{\"tag\":\"香港 01\"}");
    // One byte per chunk cuts each three-byte character twice, so checking every chunk by itself
    // would refuse this body.
    split.framing = Reply::Framing::chunked;
    split.piece_size = 1;
    server.route(std::string(kPath), split);

    EXPECT_EQ(fetch_from(server), "{\"tag\":\"香港 01\"}");

    // Written out because fetch_from asks for kPath only, which already serves the split reply.
    auto req = request_for(link(), 5s);
    req.url = server.url("/bad");
    const auto got = download(shared_client(), req, kToken);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), other("服务器返回的内容不是 UTF-8 文本"));
}

TEST(FetchDownload, UnauthorizedAndForbiddenAreTheirOwnKinds) {
    for (const auto& [status, kind] :
         std::vector<std::pair<int, Kind>>{{401, Kind::unauthorized}, {403, Kind::forbidden}}) {
        HttpTestServer server;
        // The page repeats the token, yet the message must be empty: for these two statuses the
        // kind says it all and the body is not quoted.
        server.route(std::string(kPath), Reply::text(status, "token " + kToken + " rejected"));
        const auto got = fetch_from(server);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, kind);
        EXPECT_EQ(got.error().message, "");
        EXPECT_EQ(got.error().retry_after, std::nullopt);
    }
}

TEST(FetchDownload, RateLimitTakesPlainNumberRetryAfterOnly) {
    struct Case {
        std::vector<std::string> values;  // one "Retry-After" field each
        std::optional<std::uint64_t> seconds;
    };
    // Blanks and tabs around the number and one leading plus are accepted. 18446744073709551615 is
    // the largest 64-bit value; one more gives no value instead of wrapping or being clamped. The
    // date form that HTTP also permits is refused.
    const std::vector<Case> cases = {
        {{"120"}, 120},
        {{"  120  "}, 120},
        {{"\t+120\t"}, 120},
        {{"0"}, 0},
        {{"18446744073709551615"}, 18446744073709551615ull},
        {{}, std::nullopt},
        {{"-5"}, std::nullopt},
        {{"1.5"}, std::nullopt},
        {{"Wed, 21 Oct 2015 07:28:00 GMT"}, std::nullopt},
        {{""}, std::nullopt},
        {{"+"}, std::nullopt},
        {{"18446744073709551616"}, std::nullopt},
        {{"1 2"}, std::nullopt},
        {{"soon", "30"}, std::nullopt},  // the first field decides
        {{"30", "soon"}, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.values, " | ")));
        HttpTestServer server;
        Reply r = Reply::text(429, "slow down");
        // An empty list adds no field at all, which is a different case from a field with an empty
        // value.
        for (const auto& v : c.values) r.header("Retry-After", v);
        server.route(std::string(kPath), r);
        const auto got = fetch_from(server);
        ASSERT_FALSE(got.has_value());
        // An unreadable or absent wait time still gives the rate-limit error, only without
        // seconds.
        EXPECT_EQ(got.error(), FetchError::rate_limited(c.seconds));
    }
}

TEST(FetchRetryAfter, RefusesAnythingButVisibleAsciiAndTabs) {
    EXPECT_EQ(retry_after_seconds("\t 7 \t"), 7u);
    // Leading zeros do not switch to octal; the number is read as decimal.
    EXPECT_EQ(retry_after_seconds("+007"), 7u);
    EXPECT_EQ(retry_after_seconds("7\x7f"), std::nullopt);
    EXPECT_EQ(retry_after_seconds("7\r"), std::nullopt);
    EXPECT_EQ(retry_after_seconds("\xef\xbc\x97"), std::nullopt);  // full-width 7
    // The literal is split because a hex escape takes in every hex digit after it: written
    // together, the 7 would become part of the escape.
    EXPECT_EQ(retry_after_seconds("\xc2\xa0"
                                  "7"),
              std::nullopt);  // no-break space
    EXPECT_EQ(retry_after_seconds("++7"), std::nullopt);
    EXPECT_EQ(retry_after_seconds("0x10"), std::nullopt);
}

TEST(FetchDownload, OtherStatusesGiveTheStatusAndTheFirstLineOfTheErrorPage) {
    // The cut is at 200 characters, not bytes: each Chinese character here takes three bytes, so
    // the expected text is 600 bytes long.
    const std::string line300(300, 'a');
    std::string chinese300;
    for (int i = 0; i < 300; ++i) chinese300 += "错";
    std::string chinese200;
    for (int i = 0; i < 200; ++i) chinese200 += "错";
    struct Case {
        int status;
        std::string body;
        std::string message;
    };
    // Any status but 200 is an error, 201 and 204 included. The detail is the first line that is
    // not blank, where the ideographic space counts as blank too, with its inner spaces kept. When
    // the page holds the token, plain or inside the base64 credentials, the whole detail is left
    // out, not just the secret.
    const std::vector<Case> cases = {
        {500, "\n  \r\n  Internal error:  db down \r\nsecond line",
         "同步失败（HTTP 500）：Internal error:  db down"},
        {404, "", "同步失败（HTTP 404）"},
        {503, " \r\n\t\n　\n", "同步失败（HTTP 503）"},
        {400, "bad request", "同步失败（HTTP 400）：bad request"},
        {204, "", "同步失败（HTTP 204）"},
        {201, "{}", "同步失败（HTTP 201）：{}"},
        {418, line300, "同步失败（HTTP 418）：" + line300.substr(0, 200)},
        {502, chinese300, "同步失败（HTTP 502）：" + chinese200},
        // The first 2048 bytes end inside a three-byte character: no detail line.
        {404, std::string(2047, 'a') + "中", "同步失败（HTTP 404）"},
        {404, std::string(2046, 'a') + "中文", "同步失败（HTTP 404）"},
        // Ends exactly after it: valid, so the line is taken.
        {404, std::string(2045, 'a') + "中文", "同步失败（HTTP 404）：" + std::string(200, 'a')},
        // Only the first 2048 bytes are looked at.
        {500, std::string(2048, '\n') + "late line", "同步失败（HTTP 500）"},
        {500, std::string(2047, '\n') + "late line", "同步失败（HTTP 500）：l"},
        // An error page that echoes the secret never puts it into the message.
        {500, "bad token " + kToken, "同步失败（HTTP 500）"},
        {500,
         "bad header Basic " + zorl::base::base64::encode(std::span(
                                   reinterpret_cast<const std::uint8_t*>(("zorl:" + kToken).data()),
                                   ("zorl:" + kToken).size())),
         "同步失败（HTTP 500）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A new server for each row, so no route or recorded request carries over.
        HttpTestServer server;
        server.route(std::string(kPath), Reply::text(c.status, c.body));
        const auto got = fetch_from(server);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), other(c.message));
    }
}

TEST(FetchDownload, ErrorPageReadFailureKeepsWhatArrived) {
    HttpTestServer server;
    Reply stalls = Reply::text(500, "partial text that never ends");
    // Seven bytes is just "partial"; below, seven bytes is "cut off". The expected messages depend
    // on these lengths.
    stalls.stall_after = 7;
    server.route(std::string(kPath), stalls);
    Reply closes = Reply::text(502, "cut off here and more");
    closes.close_after = 7;
    server.route("/closes", closes);

    auto got = fetch_from(server, 1s);
    ASSERT_FALSE(got.has_value());
    // The status is already known when the body stalls, so the result is the HTTP error with the
    // text so far and not the timeout message.
    EXPECT_EQ(got.error(), other("同步失败（HTTP 500）：partial"));

    auto req = request_for(link(), 5s);
    req.url = server.url("/closes");
    // Here the server ends the connection, so the 5 s limit is not what stops the read.
    got = download(shared_client(), req, kToken);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), other("同步失败（HTTP 502）：cut off"));
}

TEST(FetchDownload, RedirectIsReportedAndNeverFollowed) {
    for (const int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        HttpTestServer server;
        server.route(std::string(kPath),
                     Reply::text(status, "").header("Location", server.url("/elsewhere")));
        // The target would answer with a good 200, so a client that followed the redirect would
        // return success and fail the test.
        server.route("/elsewhere", Reply::text(200, "{}"));
        const auto got = fetch_from(server);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), other(fmt::format("同步失败（HTTP {}）", status)));
        // Waits a moment for a second request that must not come; counting at once could miss one
        // still on its way.
        EXPECT_FALSE(server.wait_for_requests(2, 200ms));
        ASSERT_EQ(server.request_count(), 1u);
        EXPECT_EQ(server.requests()[0].path(), kPath);
    }
}

TEST(FetchDownload, ServerThatNeverAnswersRunsOutOfTime) {
    HttpTestServer server;
    server.route(std::string(kPath), Reply::silent());
    Reply stalls = Reply::text(200, std::string(1000, 'x'));
    // Headers and 10 of 1000 bytes arrive, then nothing. Unlike an error page, a 200 body that is
    // cut short is not kept: the result is a timeout.
    stalls.stall_after = 10;
    server.route("/stalls", stalls);

    auto started = Clock::now();
    auto got = fetch_from(server, 500ms);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), other("同步超时"));
    // Ten times the limit, which leaves room for a slow machine while still catching a request
    // that ignores its time limit.
    EXPECT_LT(Clock::now() - started, 5s);

    // The time limit covers reading the body too.
    auto req = request_for(link(), 500ms);
    req.url = server.url("/stalls");
    started = Clock::now();
    got = download(shared_client(), req, kToken);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), other("同步超时"));
    EXPECT_LT(Clock::now() - started, 5s);
}

TEST(FetchDownload, RefusedPortAndDroppedConnectionAreNamed) {
    std::string refused_url;
    {
        // Starting a server and stopping it gives a local port that was free a moment ago and has
        // no listener now, so the connection is refused.
        HttpTestServer gone;
        refused_url = gone.url(kPath);
        gone.stop();
    }
    auto req = request_for(link(), 5s);
    req.url = refused_url;
    auto got = download(shared_client(), req, kToken);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), other("连不上服务器"));

    HttpTestServer server;
    // The connection is made this time and then dropped without an answer, so the general network
    // message is expected and not the one for an unreachable server.
    server.route(std::string(kPath), Reply::hang_up());
    got = fetch_from(server);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), other("网络请求失败"));
}

TEST(FetchFirstLine, PicksTheFirstNonBlankLineTrimmedAndCut) {
    EXPECT_EQ(first_line(""), std::nullopt);
    // Only white space on every line, the ideographic space U+3000 included, gives no line at all,
    // which callers can tell from an empty string.
    EXPECT_EQ(first_line(" \r\n\t\n\u3000\r\n"), std::nullopt);
    EXPECT_EQ(first_line("one"), "one");
    // Blank lines ahead are skipped, both kinds of space are trimmed at the ends, and the space
    // between the words stays.
    EXPECT_EQ(first_line("\r\n\u3000 two words \u3000\r\nthree"), "two words");
    EXPECT_EQ(first_line("first\r\nsecond"), "first");
    EXPECT_EQ(first_line("\n\nlast"), "last");
    EXPECT_EQ(first_line(std::string(300, 'b')), std::string(200, 'b'));
    // 199 letters and one Chinese character make 200 characters but 202 bytes: the cut counts
    // characters and never leaves part of one behind.
    std::string line = std::string(199, 'c') + "香港";
    EXPECT_EQ(first_line(line), std::string(199, 'c') + "香");
}

TEST(FetchDescribe, NamesTheKindOfFailure) {
    using http_client::ErrorKind;
    // The text depends on the kind; neither the numeric code nor the raw message "x" appears in
    // it.
    EXPECT_EQ(describe_request_error({ErrorKind::timeout, 12002, "x"}), "同步超时");
    EXPECT_EQ(describe_request_error({ErrorKind::connect, 12029, "x"}), "连不上服务器");
    EXPECT_EQ(describe_request_error({ErrorKind::other, 12030, "x"}), "网络请求失败");
}

}  // namespace
}  // namespace zorl_cli::fetch
