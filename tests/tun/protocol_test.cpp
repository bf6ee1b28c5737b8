/*
 * Pins the wire protocol between client and service: frames, requests, replies and the records
 * carried inside replies. A frame is a four-byte little-endian length followed by a JSON body, and
 * MemoryStream plays the pipe that carries it, with short transfers, interruptions and failures on
 * demand. Tables of bodies then fix the accepted forms and the exact refusal texts, so a changed
 * wording or column is a test failure. The last test sends random and damaged frames through the
 * same readers and counts how far they get.
 */
#include "zorl-tun/protocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace zorl_tun {
namespace {

namespace json = zorl::base::json;
using nlohmann::json_literals::operator""_json;

// An in-memory byte stream that hands out at most `chunk` bytes per call and can
// interrupt every other call, end early or refuse to take bytes.
class MemoryStream : public ByteStream {
  public:
    explicit MemoryStream(std::string input = {}) : input_(std::move(input)) {}

    // Caps reads and writes alike. It must stay above zero, since a transfer of 0 bytes tells the
    // caller that the stream has ended or stalled.
    std::size_t chunk = 65536;
    bool interrupt = false;                 // every other call reports an interruption
    // Counts the total held in the output, not the bytes of one call.
    std::size_t write_capacity = SIZE_MAX;  // bytes taken before writes take 0
    std::optional<IoError> fail_with;       // every call fails with this

    std::size_t consumed() const { return pos_; }
    const std::string& written() const { return output_; }
    int calls() const { return calls_; }

    std::expected<std::size_t, IoError> read(std::span<char> buffer) override {
        // Trouble is reported before anything moves, so an interrupted or failed call leaves the
        // position unchanged and can be repeated without losing bytes.
        if (auto e = trouble()) return std::unexpected(*e);
        // With chunk 3 and 2 bytes left, n is 2. At the end of the input n is 0, which is how the
        // reader learns that the stream is over.
        const std::size_t n = std::min({buffer.size(), chunk, input_.size() - pos_});
        std::copy_n(input_.data() + pos_, n, buffer.data());
        pos_ += n;
        return n;
    }
    std::expected<std::size_t, IoError> write(std::span<const char> data) override {
        if (auto e = trouble()) return std::unexpected(*e);
        // The inner minimum keeps the unsigned subtraction from wrapping if the output is already
        // larger than the capacity. With capacity 6 and 4 bytes written, 2 more are taken, and
        // after that each write takes 0.
        const std::size_t n = std::min(
            {data.size(), chunk, write_capacity - std::min(write_capacity, output_.size())});
        output_.append(data.data(), n);
        return n;
    }

  private:
    std::optional<IoError> trouble() {
        // Counted before the checks, so failed calls count too. The first call is number 1 and
        // odd, so with interrupt set it fails and its repetition succeeds.
        ++calls_;
        // A fixed failure takes precedence over interruptions, so it is seen on the first call as
        // well.
        if (fail_with) return fail_with;
        if (interrupt && calls_ % 2 == 1) return IoError{IoError::Kind::interrupted, "interrupted"};
        return std::nullopt;
    }

    std::string input_;
    std::string output_;
    std::size_t pos_ = 0;
    int calls_ = 0;
};

std::string le32(std::uint32_t n) {
    // Shifts give the low byte first whatever the byte order of the host. A length of 19 becomes
    // 13 00 00 00 in hexadecimal.
    return {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
            static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
}

std::string framed(std::string_view body) {
    // No limit is applied, so tests can also build frames around bodies of any kind. The length
    // counts bytes, not characters.
    return le32(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

// A depth of 2 gives [[]]. Placed inside an object, the arrays sit one level deeper, which matters
// for the recursion limits tested below.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// ---------------------------------------------------------------- frames

TEST(Frame, WritesLengthThenBodyAndReadsItBack) {
    // Chunks of 1 and 3 split even the four-byte length over several calls, so both directions
    // must gather partial transfers. With interruptions on, each step must also be retried instead
    // of reported.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{65536}}) {
        for (bool interrupt : {false, true}) {
            const std::string body = R"({"method":"status"})";
            MemoryStream out;
            out.chunk = chunk;
            out.interrupt = interrupt;
            ASSERT_TRUE(frame::write(out, body));
            // The body has 19 bytes, hexadecimal 13. The explicit size 4 is needed because the
            // zero bytes would otherwise end the literal after its first byte.
            EXPECT_EQ(out.written(), std::string("\x13\x00\x00\x00", 4) + body);

            // The extra bytes stand for a following frame. Reading ahead would consume them and
            // the next read would start in the wrong place.
            MemoryStream in(out.written() + "next");
            in.chunk = chunk;
            in.interrupt = interrupt;
            EXPECT_EQ(frame::read(in), body);
            EXPECT_EQ(in.consumed(), 4 + body.size());  // nothing beyond the frame
        }
    }
}

TEST(Frame, LengthsOutsideOneToTwoMebibytesAreRefusedBeforeTheBody) {
    struct Case {
        std::uint32_t length;
        const char* text;
    };
    // The smallest and largest lengths a header can hold, and the first one above the limit of 2 *
    // 1024 * 1024 = 2097152. Zero gets the same text although it is not above the limit.
    const Case refused[] = {
        {0, "帧长度 0 超出上限 2097152"},
        {2'097'153, "帧长度 2097153 超出上限 2097152"},
        {0xFFFFFFFF, "帧长度 4294967295 超出上限 2097152"},
    };
    for (const Case& c : refused) {
        // Sixteen body bytes are available, so stopping after 4 is the reader's decision and not
        // the end of the stream.
        MemoryStream in(le32(c.length) + std::string(16, 'x'));
        const auto r = frame::read(in);
        ASSERT_FALSE(r.has_value()) << c.length;
        EXPECT_EQ(r.error(), (IoError{IoError::Kind::invalid_data, c.text}));
        EXPECT_EQ(in.consumed(), 4u);  // the body is not read
    }

    // Exactly the limit is still allowed, for reading and for writing.
    const std::string big(max_frame_len, 'b');
    MemoryStream in(framed(big));
    const auto r = frame::read(in);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), max_frame_len);

    MemoryStream out;
    ASSERT_TRUE(frame::write(out, big));
    EXPECT_EQ(out.written().size(), 4 + max_frame_len);

    MemoryStream refused_out;
    // One byte too many is refused before the stream is touched. If the length had already gone
    // out, the other side would wait for a body that never comes.
    const auto w = frame::write(refused_out, big + "!");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), (IoError{IoError::Kind::invalid_data, "帧长度 2097153 超出上限 2097152"}));
    EXPECT_EQ(refused_out.written(), "");
    EXPECT_EQ(refused_out.calls(), 0);
}

TEST(Frame, ShortStreamsAndStalledWritesFail) {
    const IoError eof{IoError::Kind::unexpected_eof, "failed to fill whole buffer"};
    // The stream ends before the length, inside it, right after it, and with 2 of 5 promised
    // bytes. All four give the same error, so an end before the first byte is not reported
    // separately.
    for (const std::string& input :
         {std::string(), std::string("\x05\x00", 2), std::string("\x05\x00\x00\x00", 4),
          std::string("\x05\x00\x00\x00{}", 6)}) {
        MemoryStream in(input);
        EXPECT_EQ(frame::read(in), std::unexpected(eof)) << input.size();
    }

    // The writes stall at the first byte, inside the length, and 2 bytes into the 11-byte body.
    // Taking 0 bytes must end the write with an error, because repeating it would loop forever.
    for (std::size_t capacity : {std::size_t{0}, std::size_t{2}, std::size_t{6}}) {
        MemoryStream out;
        out.write_capacity = capacity;
        EXPECT_EQ(
            frame::write(out, "{\"ok\":true}"),
            std::unexpected(IoError{IoError::Kind::write_zero, "failed to write whole buffer"}));
    }

    // Other stream errors come back as they are.
    const IoError timeout{IoError::Kind::timed_out, "整条回复超过 10000 ms 未完成"};
    MemoryStream broken(framed("{}"));
    // The stream holds a complete frame, so the error can only come from the stream itself and
    // must pass through with kind and text intact.
    broken.fail_with = timeout;
    EXPECT_EQ(frame::read(broken), std::unexpected(timeout));
    EXPECT_EQ(frame::write(broken, "{}"), std::unexpected(timeout));
}

// ---------------------------------------------------------------- requests

TEST(Request, WrittenCompactWithMethodFirst) {
    EXPECT_EQ(protocol::write_request(Request::status()), R"({"method":"status"})");
    EXPECT_EQ(protocol::write_request(Request::stop()), R"({"method":"stop"})");
    EXPECT_EQ(
        protocol::write_request(
            Request::start("{\n  \"log\": {\"level\": \"警告\"},\t\"x\": \"\\\"\x01\"\n}")),
        R"({"method":"start","config":"{\n  \"log\": {\"level\": \"警告\"},\t\"x\": \"\\\"\u0001\"\n}"})");
    EXPECT_EQ(protocol::write_request(Request::start("")), R"({"method":"start","config":""})");
    // The byte FF cannot occur in UTF-8. The request is refused instead of being sent with a
    // replacement character, which would alter the configuration.
    EXPECT_EQ(protocol::write_request(Request::start("bad \xFF utf-8")),
              std::unexpected(std::string("配置文本不是合法的 UTF-8")));
}

TEST(Request, AStartWhoseEscapedConfigExceedsTheFrameIsNotSent) {
    // 1.1 million quotes become 2.2 million bytes once escaped.
    const auto body = protocol::write_request(Request::start(std::string(1'100'000, '"')));
    ASSERT_TRUE(body.has_value());
    // Building the request does not check the size, so it succeeds here. The limit applies to the
    // escaped body, and it is frame::write that enforces it.
    ASSERT_GT(body->size(), max_frame_len);
    MemoryStream out;
    const auto w = frame::write(out, *body);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().kind, IoError::Kind::invalid_data);
    EXPECT_EQ(out.written(), "");
}

TEST(Request, TheServiceReadsWhatTheClientWrites) {
    for (const Request& r :
         {Request::status(), Request::stop(), Request::start("{}"),
          Request::start("{\"inbounds\":[{\"type\":\"tun\"}],\"中\":\"\\u0000\"}"),
          Request::start("")}) {
        const auto body = protocol::write_request(r);
        ASSERT_TRUE(body.has_value());
        EXPECT_EQ(protocol::parse_request(*body), r) << *body;
    }
}

TEST(Request, TheServiceAcceptsNullConfigsWhitespaceAndRepeatedKeys) {
    struct Case {
        std::string body;
        Request want;
    };
    // A null config counts as absent, so stop and status accept it. Of repeated keys the last one
    // wins, and the checks run on the final values: neither the bogus method nor the config of 1
    // causes a refusal.
    const Case cases[] = {
        {R"({"method":"stop","config":null})", Request::stop()},
        {R"({"config":null,"method":"status"})", Request::status()},
        {" \t\r\n{ \"method\" : \"status\" }\n ", Request::status()},
        {R"({"config":"a","method":"start"})", Request::start("a")},
        {R"({"method":"bogus","method":"status"})", Request::status()},
        {R"({"method":"start","config":1,"config":"x"})", Request::start("x")},
    };
    for (const Case& c : cases) EXPECT_EQ(protocol::parse_request(c.body), c.want) << c.body;
}

TEST(Request, TheServiceRefusesMalformedRequestsWithItsTexts) {
    struct Case {
        std::string body;
        std::string refusal;
    };
    // The enclosing object is the first level, so 127 arrays reach the limit of 128 levels and 128
    // arrays exceed it. The text before the arrays is 27 bytes long, which puts the 128th opening
    // bracket at column 27 + 128 = 155. The shallower body parses and is then refused for its
    // type.
    const std::string deep = "{\"method\":\"start\",\"config\":" + nested_arrays(128) + "}";
    const std::string limit = "{\"method\":\"start\",\"config\":" + nested_arrays(127) + "}";
    // The rows also fix which refusal wins when several could apply. Of two unknown fields the
    // smaller one in byte order is named, not the first one written: Ab before zz, and z before é.
    // A status request with a config of false is told that it takes no config, not that the type
    // is wrong. Columns count bytes from 1, so the x after a 19-byte object and a space stands at
    // column 21.
    const Case cases[] = {
        {"", "请求不是合法 JSON：EOF while parsing a value at line 1 column 0"},
        {"status", "请求不是合法 JSON：expected value at line 1 column 1"},
        {R"({"method":"status"} x)", "请求不是合法 JSON：trailing characters at line 1 column 21"},
        {R"({"method":"status"}{})", "请求不是合法 JSON：trailing characters at line 1 column 20"},
        {"{\"method\":\"st\xFF\"}",
         "请求不是合法 JSON：invalid unicode code point at line 1 column 14"},
        {deep, "请求不是合法 JSON：recursion limit exceeded at line 1 column 155"},
        {limit, "config 必须是字符串（配置文本），收到 array"},
        {"[]", "请求必须是一个 JSON 对象"},
        {R"(["status"])", "请求必须是一个 JSON 对象"},
        {R"("status")", "请求必须是一个 JSON 对象"},
        {"null", "请求必须是一个 JSON 对象"},
        {"7", "请求必须是一个 JSON 对象"},
        {R"({"method":"status","extra":1})", "信封不允许字段 extra"},
        {R"({"zz":1,"method":"status","Ab":2})", "信封不允许字段 Ab"},
        {R"({"é":1,"z":2,"method":"status"})", "信封不允许字段 z"},
        {R"({"Method":"status"})", "信封不允许字段 Method"},
        {R"({"":"status"})", "信封不允许字段 "},
        {"{}", "缺少 method"},
        {R"({"config":"x"})", "缺少 method"},
        {R"({"method":null})", "缺少 method"},
        {R"({"method":1})", "缺少 method"},
        {R"({"method":["status"]})", "缺少 method"},
        {R"({"method":"start"})", "start 缺少 config 文本"},
        {R"({"method":"start","config":null})", "start 缺少 config 文本"},
        {R"({"method":"start","config":true})", "config 必须是字符串（配置文本），收到 bool"},
        {R"({"method":"start","config":12})", "config 必须是字符串（配置文本），收到 number"},
        {R"({"method":"start","config":-1.5e3})", "config 必须是字符串（配置文本），收到 number"},
        {R"({"method":"start","config":{}})", "config 必须是字符串（配置文本），收到 object"},
        {R"({"method":"stop","config":"x"})", "stop 不接受 config"},
        {R"({"method":"status","config":""})", "status 不接受 config"},
        {R"({"method":"status","config":false})", "status 不接受 config"},
        {R"({"method":"STATUS"})", "未知 method：STATUS"},
        {R"({"method":"status "})", "未知 method：status "},
        {R"({"method":""})", "未知 method："},
        {R"({"method":"ping"})", "未知 method：ping（发布构建不提供探活方法，请用 status）"},
        {R"({"method":"Ping"})", "未知 method：Ping"},
    };
    // The assertion must come first, because asking a successful result for its error is not
    // allowed.
    for (const Case& c : cases) {
        const auto r = protocol::parse_request(c.body);
        ASSERT_FALSE(r.has_value()) << c.body;
        EXPECT_EQ(r.error(), c.refusal) << c.body;
    }
}

// ---------------------------------------------------------------- replies

TEST(Response, ServiceRepliesAreWrittenByteForByte) {
    const StartReply started{
        4242, {"127.0.0.1:49152", std::string(48, 'a')}, "2025-01-31T08:05:09Z", {}};
    // The envelope starts with ok, while members inside the result are in alphabetical order, as
    // nlohmann::json keeps its keys sorted. The hijack state of the reply is not written.
    EXPECT_EQ(protocol::write_response(Response::success(protocol::start_result(started))),
              R"({"ok":true,"result":{"clash_api":{"addr":"127.0.0.1:49152","secret":")" +
                  std::string(48, 'a') + R"("},"pid":4242,"since":"2025-01-31T08:05:09Z"}})");

    // A null result is written out, which differs on the wire from a reply without any result.
    EXPECT_EQ(protocol::write_response(Response::success(nullptr)), R"({"ok":true,"result":null})");

    // A snapshot at rest still writes all five members, with null for each missing value, so the
    // shape is the same as for a running one.
    TunSnapshot idle;
    idle.last_error = TunErrorRecord{TunErrorCode::tun_start_failed,
                                     "启动回复未能送达客户端，已回滚", "2025-01-31T08:06:00Z"};
    EXPECT_EQ(
        protocol::write_response(Response::success(protocol::status_result(idle))),
        R"({"ok":true,"result":{"clash_api":null,"last_error":{"at":"2025-01-31T08:06:00Z","code":)"
        R"("tun_start_failed","message":"启动回复未能送达客户端，已回滚"},"pid":null,"running":false,)"
        R"("since":null}})");

    TunSnapshot running;
    running.running = true;
    running.pid = 4242;
    running.clash_api = ClashApi{"127.0.0.1:49152", "s"};
    running.since = "2025-01-31T08:05:09Z";
    // Both values are set on purpose and must not appear in the expected text below. Code that
    // relies on them can't get them from status_result.
    running.dns_hijack = DnsHijack{true, "never written"};
    running.helper_build = "never written";
    EXPECT_EQ(
        protocol::write_response(Response::success(protocol::status_result(running))),
        R"({"ok":true,"result":{"clash_api":{"addr":"127.0.0.1:49152","secret":"s"},"last_error":null,)"
        R"("pid":4242,"running":true,"since":"2025-01-31T08:05:09Z"}})");

    // Unset members of the envelope are left out entirely, unlike the null members inside a status
    // result.
    EXPECT_EQ(protocol::write_response(Response::refusal(TunErrorCode::bad_request, "缺少 method")),
              R"({"ok":false,"code":"bad_request","message":"缺少 method"})");

    // With every member set, the full order of the envelope shows: ok, code, message, detail,
    // result. The keys inside detail are sorted all the same, so b and a change places.
    Response all;
    all.ok = false;
    all.code = "internal";
    all.message = "m";
    all.detail = R"({"b":1,"a":[true]})"_json;
    all.result = R"("r")"_json;
    EXPECT_EQ(
        protocol::write_response(all),
        R"({"ok":false,"code":"internal","message":"m","detail":{"a":[true],"b":1},"result":"r"})");
}

TEST(Response, TheClientReadsWhatTheServiceWrites) {
    // None of these replies has a null result, because that one would come back as absent and the
    // comparison below would fail.
    std::vector<Response> replies = {
        Response::success(nlohmann::json{{"pid", 1}}),
        Response::refusal(TunErrorCode::config_invalid, "配置无效"),
        Response::success(R"([1,-2,2.5,"x",{"y":null}])"_json),
    };
    for (const Response& r : replies) {
        const auto back = protocol::read_response(protocol::write_response(r));
        ASSERT_TRUE(back.has_value()) << back.error().text();
        EXPECT_EQ(*back, r);
    }
    // A null result reads as absent; into_result gives null all the same.
    const auto stop = protocol::read_response(R"({"ok":true,"result":null})");
    ASSERT_TRUE(stop.has_value());
    EXPECT_FALSE(stop->result.has_value());
    EXPECT_EQ(stop->into_result(), nlohmann::json(nullptr));
}

TEST(Response, ReadsObjectsInAnyOrderAndTheArrayForm) {
    struct Case {
        std::string body;
        bool ok;
        std::optional<std::string> code;
        std::optional<std::string> message;
        std::optional<nlohmann::json> result;
    };
    // In the array form the position gives the meaning: ok, code, message, detail, result.
    // Elements may be left off at the end, so [true] is complete, but a result needs null in the
    // places before it. Member names are case-sensitive, so Ok and OK are skipped as unknown,
    // whatever their values and depth.
    const Case cases[] = {
        {R"({"result":{"a":1},"ok":true})", true, std::nullopt, std::nullopt, R"({"a":1})"_json},
        {R"({"ok":false,"code":null,"message":null,"detail":null,"result":null})", false,
         std::nullopt, std::nullopt, std::nullopt},
        {R"({"unknown":[{"deep":[1,2,{"x":{}}]}],"ok":true,"Ok":"ignored","OK":7})", true,
         std::nullopt, std::nullopt, std::nullopt},
        {R"({"ok":false,"code":"runtime_exited","message":"内核退出","detail":{"k":"v"}})", false,
         "runtime_exited", "内核退出", std::nullopt},
        {"\n[true]\t", true, std::nullopt, std::nullopt, std::nullopt},
        {R"([false,"internal"])", false, "internal", std::nullopt, std::nullopt},
        {R"([true,null,null,{"d":1},[5]])", true, std::nullopt, std::nullopt, R"([5])"_json},
    };
    for (const Case& c : cases) {
        const auto r = protocol::read_response(c.body);
        ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().text();
        EXPECT_EQ(r->ok, c.ok) << c.body;
        EXPECT_EQ(r->code, c.code) << c.body;
        EXPECT_EQ(r->message, c.message) << c.body;
        EXPECT_EQ(r->result, c.result) << c.body;
    }
}

TEST(Response, MalformedRepliesAreReaderErrors) {
    struct Case {
        std::string body;
        std::string error;
    };
    // The object is level one, as with requests. After 20 bytes of text the 128th bracket lies at
    // column 148.
    const std::string deep = R"({"ok":true,"result":)" + nested_arrays(128) + "}";
    // Unlike in a request, a repeated known member is an error here. The column is that of the
    // last byte read when the fault is noticed: the second ok key ends at byte 15, and the string
    // "true" closes at byte 12. A missing member is noticed only at the closing brace, so {}
    // reports column 2.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{}", "missing field `ok` at line 1 column 2"},
        {R"({"result":1})", "missing field `ok` at line 1 column 12"},
        {R"({"ok":true,"ok":true})", "duplicate field `ok` at line 1 column 15"},
        {R"({"ok":true,"code":"a","code":"b"})", "duplicate field `code` at line 1 column 28"},
        {R"({"ok":"true"})",
         "invalid type: string \"true\", expected a boolean at line 1 column 12"},
        {R"({"ok":null})", "invalid type: null, expected a boolean at line 1 column 10"},
        {R"({"ok":1})", "invalid type: integer `1`, expected a boolean at line 1 column 7"},
        {R"({"ok":true,"code":5})",
         "invalid type: integer `5`, expected a string at line 1 column 19"},
        {R"({"ok":true} )"
         "x",
         "trailing characters at line 1 column 13"},
        {R"("ok")", "invalid type: string \"ok\", expected struct Response at line 1 column 4"},
        {"null", "invalid type: null, expected struct Response at line 1 column 4"},
        {"[]",
         "invalid length 0, expected struct Response with 1 to 5 elements at line 1 column 2"},
        {R"([true,null,null,null,null,null])",
         "invalid length 6, expected struct Response with 1 to 5 elements at line 1 column 31"},
        {deep, "recursion limit exceeded at line 1 column 148"},
        {"{\"ok\":true,\"message\":\"\xC3\"}", "invalid unicode code point at line 1 column 23"},
    };
    for (const Case& c : cases) {
        const auto r = protocol::read_response(c.body);
        ASSERT_FALSE(r.has_value()) << c.body;
        EXPECT_EQ(r.error().text(), c.error) << c.body;
    }
    // One level less than the limit is fine.
    EXPECT_TRUE(protocol::read_response(R"({"ok":true,"result":)" + nested_arrays(127) + "}"));
}

TEST(Response, IntoResultGivesTheResultOrTheRefusal) {
    EXPECT_EQ(Response::success(R"({"x":1})"_json).into_result(), R"({"x":1})"_json);
    // Success without a result is still a success, and the caller gets null.
    Response no_result;
    no_result.ok = true;
    EXPECT_EQ(no_result.into_result(), nlohmann::json(nullptr));

    struct Case {
        std::string body;
        TunErrorCode code;
        std::string message;
        std::string wire_code;
    };
    // A missing code is treated as internal, and a missing message gets a fixed text. Codes not
    // kept as they are become tun_start_failed; timeout is among them although TunErrorCode has
    // that name. The received code is always preserved under wire_code in these rows, replacing
    // any detail that came with the reply, as the third row shows. A result sent along with a
    // refusal is ignored.
    const Case cases[] = {
        {R"({"ok":false})", TunErrorCode::internal, "特权服务拒绝了这次请求", "internal"},
        {R"({"ok":false,"code":"runtime_exited"})", TunErrorCode::tun_start_failed,
         "特权服务拒绝了这次请求", "runtime_exited"},
        {R"({"ok":false,"code":"config_forbidden","message":"禁止","detail":{"wire_code":"x"}})",
         TunErrorCode::config_forbidden, "禁止", "config_forbidden"},
        {R"({"ok":false,"code":"timeout","message":"t"})", TunErrorCode::tun_start_failed, "t",
         "timeout"},
        {R"({"ok":false,"code":"precondition_failed","message":"服务正在退出"})",
         TunErrorCode::tun_start_failed, "服务正在退出", "precondition_failed"},
        {R"({"ok":false,"code":"Internal","message":"m"})", TunErrorCode::tun_start_failed, "m",
         "Internal"},
        {R"({"ok":false,"code":"internal","result":{"pid":1}})", TunErrorCode::internal,
         "特权服务拒绝了这次请求", "internal"},
    };
    for (const Case& c : cases) {
        const auto r = protocol::read_response(c.body);
        ASSERT_TRUE(r.has_value()) << c.body;
        const auto result = r->into_result();
        ASSERT_FALSE(result.has_value()) << c.body;
        EXPECT_EQ(result.error().code(), c.code) << c.body;
        EXPECT_EQ(result.error().message(), c.message) << c.body;
        EXPECT_EQ(result.error().detail(), nlohmann::json({{"wire_code", c.wire_code}})) << c.body;
    }
}

// ---------------------------------------------------------------- reply records

std::string start_error(const nlohmann::json& v) {
    // Reduces the outcome to one string so that a table row needs only one comparison. A body that
    // is accepted by mistake yields ok and fails against the expected error text.
    const auto r = protocol::read_start_result(v);
    return r ? "ok" : r.error().text();
}

std::string status_error(const nlohmann::json& v) {
    const auto r = protocol::read_status_result(v);
    return r ? "ok" : r.error().text();
}

TEST(StartReply, ReadsTheServiceResultAndItsVariants) {
    const nlohmann::json written =
        protocol::start_result(StartReply{7, {"127.0.0.1:1", "s"}, "2025-01-31T08:05:09Z", {}});
    const auto r = protocol::read_start_result(written);
    ASSERT_TRUE(r.has_value());
    // The hijack state is not part of the written result, so the reader fills in false without a
    // reason.
    EXPECT_EQ(
        *r, (StartReply{
                7, {"127.0.0.1:1", "s"}, "2025-01-31T08:05:09Z", DnsHijack{false, std::nullopt}}));

    const auto with_dns = protocol::read_start_result(
        R"({"pid":1,"clash_api":{"addr":"a","secret":"s","extra":[1]},"since":" 2025 ","dns_hijack":{"applied":true,"reason":"r"},"other":{"x":1}})"_json);
    // Unknown members are skipped at both levels, in the reply and inside its address record.
    ASSERT_TRUE(with_dns.has_value());
    EXPECT_EQ(with_dns->dns_hijack, (DnsHijack{true, "r"}));
    EXPECT_EQ(with_dns->since, " 2025 ");  // kept exactly

    // The pid is the largest 32-bit value, 4294967295, and must be kept without loss. Nested
    // records may use the array form too, and the fourth element is optional.
    const auto array = protocol::read_start_result(R"([4294967295,["a","s"],"t"])"_json);
    ASSERT_TRUE(array.has_value());
    EXPECT_EQ(*array, (StartReply{4294967295u, {"a", "s"}, "t", {}}));
    // Array and object forms can be mixed within one value. In the array form of the hijack state
    // a missing reason is written as null.
    const auto array4 =
        protocol::read_start_result(R"([0,{"addr":"a","secret":"s"},"t",[true,null]])"_json);
    ASSERT_TRUE(array4.has_value());
    EXPECT_EQ(array4->dns_hijack, (DnsHijack{true, std::nullopt}));
}

TEST(StartReply, RefusesWhatTheRulesRefuse) {
    const std::string api = R"("clash_api":{"addr":"a","secret":"s"})";
    struct Case {
        std::string body;
        std::string error;
    };
    // The hijack state may be left out, but null is not a substitute for it. A whole number
    // outside 32 bits is an invalid value, whereas 12.0 and 1e3 are invalid types, since a number
    // written as floating point is refused even when it is integral. No line or column appears
    // because these readers get an already parsed value.
    const Case cases[] = {
        {R"({"pid":1,)" + api + R"(,"since":"t","dns_hijack":null})",
         "invalid type: null, expected struct DnsHijack"},
        {R"({"pid":null,)" + api + R"(,"since":"t"})", "invalid type: null, expected u32"},
        {R"({"pid":4294967296,)" + api + R"(,"since":"t"})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"pid":-1,)" + api + R"(,"since":"t"})", "invalid value: integer `-1`, expected u32"},
        {R"({"pid":12.0,)" + api + R"(,"since":"t"})",
         "invalid type: floating point `12.0`, expected u32"},
        {R"({"pid":1e3,)" + api + R"(,"since":"t"})",
         "invalid type: floating point `1000.0`, expected u32"},
        {R"({"pid":"1",)" + api + R"(,"since":"t"})", "invalid type: string \"1\", expected u32"},
        {R"({"pid":1,"clash_api":{"addr":"a"},"since":"t"})", "missing field `secret`"},
        {R"({"pid":1,"clash_api":null,"since":"t"})",
         "invalid type: null, expected struct ClashApi"},
        {R"({"pid":1,)" + api + "}", "missing field `since`"},
        {R"({"pid":1,)" + api + R"(,"since":null})", "invalid type: null, expected a string"},
        {R"({)" + api + R"(,"since":"t"})", "missing field `pid`"},
        {R"([1,["a","s"]])", "invalid length 2, expected struct StartReply with 3 to 4 elements"},
        {R"([1,["a","s"],"t",[false,null],5])",
         "invalid length 5, expected struct StartReply with 3 to 4 elements"},
        {R"([1,["a"],"t"])", "invalid length 1, expected struct ClashApi with 2 elements"},
        {"null", "invalid type: null, expected struct StartReply"},
        {"true", "invalid type: boolean `true`, expected struct StartReply"},
        {"5", "invalid type: integer `5`, expected struct StartReply"},
        {R"("x")", "invalid type: string \"x\", expected struct StartReply"},
        {R"({"pid":1,)" + api + R"(,"since":"t","dns_hijack":{"reason":"r"}})",
         "missing field `applied`"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(start_error(nlohmann::json::parse(c.body)), c.error) << c.body;
}

TEST(StartReply, ARecordReadFromTextRefusesRepeatedMembersWithThePlace) {
    // Repetition can only be noticed while reading text, because a parsed object holds each key
    // once. The second pid key closes at byte 14, which is the column reported.
    const auto r =
        json::from_text<StartReply>(R"({"pid":1,"pid":2,"clash_api":["a","s"],"since":"t"})");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "duplicate field `pid` at line 1 column 14");
    // An unknown member may repeat.
    EXPECT_TRUE(
        json::from_text<StartReply>(R"({"x":1,"x":2,"pid":1,"clash_api":["a","s"],"since":"t"})"));
}

TEST(TunSnapshot, ReadsRunningAndIdleSnapshots) {
    TunSnapshot running;
    running.running = true;
    running.pid = 9;
    running.clash_api = ClashApi{"127.0.0.1:2", "s"};
    running.since = "2025-01-31T08:05:09Z";
    running.last_error =
        TunErrorRecord{TunErrorCode::runtime_missing, "缺少内核", "2025-01-31T08:00:00Z"};
    // The round trip is exact only because the snapshot leaves the hijack state and the helper
    // fields unset, as status_result does not write those.
    EXPECT_EQ(protocol::read_status_result(protocol::status_result(running)), running);

    const TunSnapshot none{};
    EXPECT_EQ(protocol::read_status_result(protocol::status_result(none)), none);
    // Only running is required. Absent members and null members both read as unset, so this and
    // the next body equal the empty snapshot.
    EXPECT_EQ(protocol::read_status_result(R"({"running":false})"_json), none);
    EXPECT_EQ(protocol::read_status_result(
                  R"({"running":false,"pid":null,"clash_api":null,"helper_build":null})"_json),
              none);

    const auto full = protocol::read_status_result(
        R"({"running":true,"dns_hijack":{"applied":false,"reason":null},"helper_build":"b","helper_version":"v","zz":{}})"_json);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->helper_build, "b");
    EXPECT_EQ(full->helper_version, "v");
    // A running snapshot without a pid is accepted. The reader does not check the members against
    // each other, so callers must test each optional value.
    EXPECT_EQ(full->pid, std::nullopt);

    // The first five positions are required: running, pid, clash_api, since and last_error. The
    // hijack state, build and version may follow, in that order.
    const auto five = protocol::read_status_result(R"([true,5,null,null,null])"_json);
    ASSERT_TRUE(five.has_value());
    EXPECT_EQ(five->pid, 5u);
    const auto eight = protocol::read_status_result(
        R"([true,5,["a","s"],"t",["internal","m","at"],[true,"r"],"b","v"])"_json);
    ASSERT_TRUE(eight.has_value());
    EXPECT_EQ(eight->last_error, (TunErrorRecord{TunErrorCode::internal, "m", "at"}));
    EXPECT_EQ(eight->dns_hijack, (DnsHijack{true, "r"}));
    EXPECT_EQ(eight->helper_version, "v");
}

TEST(TunSnapshot, RefusesWhatTheRulesRefuse) {
    struct Case {
        std::string body;
        std::string error;
    };
    // A null is accepted for pid but not for running or the hijack state, and the sixth array
    // position follows the same rule. The array form of the hijack state needs both of its
    // elements, so [true] alone is refused. An array with a ninth element is refused and not cut
    // down to eight.
    const Case cases[] = {
        {R"({"running":false,"dns_hijack":null})", "invalid type: null, expected struct DnsHijack"},
        {R"({"pid":1})", "missing field `running`"},
        {R"({"running":null})", "invalid type: null, expected a boolean"},
        {R"({"running":true,"pid":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"running":true,"pid":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"running":true,"last_error":{"code":"no_such_code","message":"m","at":"t"}})",
         "unknown variant `no_such_code`, expected one of `bad_request`, `config_too_large`, "
         "`config_invalid`, "
         "`config_forbidden`, `rule_set_missing`, `runtime_missing`, `tun_start_failed`, "
         "`internal`, `tun_denied`, "
         "`helper_missing`, `helper_install_failed`, `helper_unavailable`, `timeout`, "
         "`peer_unverified`, "
         "`transport_error`, `unsupported_platform`, `cancelled`"},
        {R"({"running":true,"last_error":{"code":"internal","message":"m"}})",
         "missing field `at`"},
        {R"([true,5])", "invalid length 2, expected struct TunSnapshot with 5 to 8 elements"},
        {R"([true,5,null,null,null,{"applied":true},null,null,9])",
         "invalid length 9, expected struct TunSnapshot with 5 to 8 elements"},
        {R"([true,null,null,null,null,null])", "invalid type: null, expected struct DnsHijack"},
        {R"([false,null,null,null,null,[true]])",
         "invalid length 1, expected struct DnsHijack with 2 elements"},
        {"[]", "invalid length 0, expected struct TunSnapshot with 5 to 8 elements"},
        {"false", "invalid type: boolean `false`, expected struct TunSnapshot"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(status_error(nlohmann::json::parse(c.body)), c.error) << c.body;
}

TEST(TunErrorRecord, CodesAreReadAsTextsOrSingleMemberObjects) {
    struct Case {
        std::string code;  // JSON text of the `code` member
        std::optional<TunErrorCode> want;
        std::string error;
    };
    // A code may be a plain text or an object with exactly one member whose value is null. Names
    // must match exactly, including case and trailing spaces. An object with a known name but
    // another value fails on the value, and one with no or two members fails on its size.
    const Case cases[] = {
        {R"("internal")", TunErrorCode::internal, ""},
        {R"("timeout")", TunErrorCode::timeout, ""},
        {R"("cancelled")", TunErrorCode::cancelled, ""},
        {R"("tun_denied")", TunErrorCode::tun_denied, ""},
        {R"({"internal":null})", TunErrorCode::internal, ""},
        {R"({"helper_unavailable":null})", TunErrorCode::helper_unavailable, ""},
        {R"("Internal")", std::nullopt, "unknown variant `Internal`, expected one of"},
        {R"("internal ")", std::nullopt, "unknown variant `internal `, expected one of"},
        {R"({"internal":1})", std::nullopt, "invalid type: integer `1`, expected unit"},
        {R"({"internal":{}})", std::nullopt, "invalid type: map, expected unit"},
        {"{}", std::nullopt, "invalid value: map, expected map with a single key"},
        {R"({"internal":null,"timeout":null})", std::nullopt,
         "invalid value: map, expected map with a single key"},
        {R"({"Internal":null})", std::nullopt, "unknown variant `Internal`"},
        {"7", std::nullopt, "invalid type: integer `7`, expected string or map"},
        {"true", std::nullopt, "invalid type: boolean `true`, expected string or map"},
        {R"(["internal"])", std::nullopt, "invalid type: sequence, expected string or map"},
        {"null", std::nullopt, "invalid type: null, expected string or map"},
    };
    for (const Case& c : cases) {
        // The code is inserted as raw JSON, so rows can hold numbers, arrays and objects as well
        // as strings. The other two members are valid, which leaves the code as the only possible
        // cause of an error.
        const std::string text = R"({"at":"t","message":"m","code":)" + c.code + "}";
        const auto r = json::from_text<TunErrorRecord>(text);
        if (c.want) {
            ASSERT_TRUE(r.has_value()) << text << ": " << r.error().text();
            EXPECT_EQ(r->code, *c.want) << text;
        } else {
            ASSERT_FALSE(r.has_value()) << text;
            // Only the beginning is compared, so the rows need not repeat the long list of known
            // names that follows an unknown variant.
            EXPECT_TRUE(r.error().message.starts_with(c.error)) << text << ": " << r.error().text();
        }
    }
    // A code is written as its text.
    EXPECT_EQ(json::to_text(TunErrorCode::helper_install_failed), R"("helper_install_failed")");
    EXPECT_EQ(protocol::error_record({TunErrorCode::internal, "m", "t"}).dump(),
              R"({"at":"t","code":"internal","message":"m"})");
}

// ---------------------------------------------------------------- robustness

struct Tally {
    // Each count is raised when a body passes one more reader. Without them the random test could
    // pass with every frame rejected at the first step.
    int frames = 0;
    int requests = 0;
    int responses = 0;
    int results = 0;
};

// Runs every reader of the protocol over one frame's bytes; each must come back
// with a value or an error.
void read_everything(const std::string& bytes, std::size_t chunk, Tally& tally) {
    MemoryStream in(bytes);
    in.chunk = chunk;
    const auto body = frame::read(in);
    // Damaged and cut frames end here, and the error must still say something. Bodies that get
    // past this point are given to every JSON reader, whether they look like a request or a reply.
    if (!body) {
        EXPECT_FALSE(body.error().message.empty());
        return;
    }
    ++tally.frames;
    EXPECT_LE(body->size(), max_frame_len);

    const auto request = protocol::parse_request(*body);
    if (request) {
        ++tally.requests;
        // What the service accepts, the client writes the same way.
        const auto again = protocol::write_request(*request);
        // The writer can refuse a configuration, so its outcome is checked before it is used.
        if (again) {
            EXPECT_EQ(protocol::parse_request(*again), *request);
        }
    } else {
        EXPECT_FALSE(request.error().empty());
    }

    const auto response = protocol::read_response(*body);
    if (response) {
        ++tally.responses;
        // Compares values and not text, because member order, spacing and the array form are not
        // kept when a reply is written again.
        const auto again = protocol::read_response(protocol::write_response(*response));
        // A failed assertion leaves only this helper. The loop in the test goes on with the next
        // frame.
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, *response);
        const auto result = response->into_result();
        if (result) {
            // The second reader runs only if the first one refuses, so a result that fits both
            // records is counted once.
            if (protocol::read_start_result(*result) || protocol::read_status_result(*result))
                ++tally.results;
        } else {
            // Every refusal must carry the code it arrived with, including one without a code,
            // which gets internal.
            EXPECT_TRUE(result.error().wire_code().has_value());
        }
    } else {
        EXPECT_FALSE(response.error().message.empty());
    }
    (void)json::from_text<StartReply>(*body);
    (void)json::from_text<TunSnapshot>(*body);
    (void)json::from_text<TunErrorRecord>(*body);
}

TEST(ProtocolRobustness, RandomAndMutatedFramesOnlyEverGiveValuesOrErrors) {
    // The fixed seed makes a failure repeatable with the same standard library. The distribution
    // used below may give other numbers in another library, so the counts at the end can differ
    // between toolchains.
    std::mt19937 rng(20250131);
    const auto pick = [&](std::size_t n) {
        // Gives 0 to n - 1. The argument must not be 0, since n - 1 would wrap to the largest
        // value and the index would run out of range.
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };

    // Each seed reads as a request or a reply when left unchanged. Between them they cover the
    // object and array forms, so small edits land close to the border between valid and invalid.
    const std::vector<std::string> seeds = {
        R"({"method":"status"})",
        R"({"method":"start","config":"{\"inbounds\":[{\"type\":\"tun\"}]}"})",
        R"({"ok":true,"result":{"clash_api":{"addr":"127.0.0.1:9090","secret":"ab"},"pid":42,"since":"2025-01-31T08:05:09Z"}})",
        R"({"ok":true,"result":{"clash_api":null,"last_error":{"at":"t","code":{"internal":null},"message":"m"},"pid":null,"running":false,"since":null}})",
        R"({"ok":false,"code":"config_invalid","message":"配置无效","detail":[1,2.5,-3,"\u00e9\ud83d\ude00"]})",
        R"([true,null,null,null,[4294967295,["a","s"],"t",[true,"r"]]])",
        R"({"ok":true,"result":[true,5,["a","s"],"t",["timeout","m","at"],[false,null],"b","v"]})",
    };
    const std::string alphabet =
        "{}[]\":,\\ \t\n0123456789-+.eEtrufalsn\x01\x7f\xc3\xa9\xff\xed\xa0";
    // Whole pieces that single-byte edits would seldom form: a number too large for a double, the
    // first value above 32 bits, a lone surrogate escape, unbalanced brackets and the start of
    // known members.
    const std::vector<std::string> tokens = {
        "null",        "true", "1e999", "-0",       "4294967296", "12.0",    "\"\\ud800\"",
        "\"\\u0000\"", "[[[[", "}}}}",  "{\"ok\":", "\"method\"", "\"pid\":"};

    Tally tally;
    for (int i = 0; i < 4000; ++i) {
        std::string body;
        // Of 4000 rounds, 1000 use random text, 2000 a mutated seed and 1000 nested brackets.
        switch (i % 4) {
            case 0: {  // random bytes from a JSON-ish alphabet
                const std::size_t n = 1 + pick(80);
                for (std::size_t k = 0; k < n; ++k) body += alphabet[pick(alphabet.size())];
                break;
            }
            case 1:
            case 2: {  // a valid body with a few mutations
                body = seeds[pick(seeds.size())];
                const std::size_t edits = pick(4);  // none at times: the seed as it is
                // An edit can empty the body, and the next one would then call pick with 0. The
                // second condition prevents that.
                for (std::size_t k = 0; k < edits && !body.empty(); ++k) {
                    const std::size_t at = pick(body.size());
                    switch (pick(5)) {
                        case 0:
                            body[at] = alphabet[pick(alphabet.size())];
                            break;
                        case 1:
                            // Removes 1 to 8 bytes. Near the end, erase stops at the last byte by
                            // itself.
                            body.erase(at, 1 + pick(8));
                            break;
                        case 2:
                            body.insert(at, tokens[pick(tokens.size())]);
                            break;
                        case 3:
                            // Repeats up to 19 bytes in place, which can double members or
                            // brackets. The copy is made by substr before the body changes.
                            body.insert(at, body.substr(at, pick(20)));
                            break;
                        default:
                            // Cuts the body at a random place, as if the text had been truncated
                            // inside an otherwise correct frame.
                            body.resize(at);
                    }
                }
                break;
            }
            default:  // deep or wide nesting
                // Every second round of this kind wraps 100 to 159 arrays in a reply, which falls
                // on both sides of the 127 that still fit. The others pile up as many as 299
                // brackets and 299 braces that are not closed.
                body = i % 8 == 3 ? R"({"ok":true,"result":)" +
                                        nested_arrays(100 + static_cast<int>(pick(60))) + "}"
                                  : std::string(pick(300), '[') + std::string(pick(300), '{');
        }
        // An empty body would be turned away for its length of 0 and would not reach the JSON
        // readers.
        if (body.empty()) body = "x";

        std::string bytes = framed(body);
        switch (pick(6)) {
            case 0:  // a length that disagrees with the body
                // Only the length changes. About one random 32-bit value in 2048 falls within the
                // limit, so nearly all of these frames are refused from the header alone.
                bytes.replace(0, 4, le32(static_cast<std::uint32_t>(rng())));
                break;
            case 1:  // cut short
                // The new size is always smaller than the old one, so at least one promised byte
                // is missing. The frame has 5 bytes or more here, so pick gets a valid argument.
                bytes.resize(pick(bytes.size()));
                break;
            // Four of six choices leave the frame whole, about 2667 of 4000, which is why more
            // than 2000 can be expected to reach the JSON readers.
            default:
                break;
        }
        // Chunks of 1 to 7 bytes split the length in some rounds and the body in others.
        read_everything(bytes, 1 + pick(7), tally);
    }
    // Most frames reach the JSON readers, and some of them read as requests, replies
    // and reply records.
    EXPECT_GT(tally.frames, 2000);
    // Lower bounds, not exact counts. If a change to the readers or the seeds drops a count below
    // its bound, the random bodies no longer exercise that reader enough.
    EXPECT_GT(tally.requests, 50);
    EXPECT_GT(tally.responses, 100);
    EXPECT_GT(tally.results, 20);
}

}  // namespace
}  // namespace zorl_tun
