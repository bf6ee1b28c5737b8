/*
 * Feeds small JSON documents to `validate_config` and compares the whole answer, either `ok` or
 * the error code with its message, so wording and precedence are pinned along with the decision.
 * Most refusals sit in one table that runs through `verdict`, with `with_tun` supplying the
 * inbound a document needs before its other members can pass. The later tests look at the returned
 * document instead, where the controller settings and rule set paths have been rewritten. Two
 * documents from the test data show a full configuration that passes and one that is refused.
 */
#include "src/service/config_validate.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json_reader.hpp"
#include "tests/support/test_data.hpp"

namespace zorl_service {
namespace {

using nlohmann::json;
using protocol::RuleSetMap;
using protocol::validate_config;

// The same value is passed to `validate_config` and expected back in the rewritten document, so
// the two sides cannot drift apart.
const std::string secret(48, 'a');
// Added to a refusal when the key ends in `_file` or `_path`, and for `certificate`. The plain
// keys `file` under log and `path` under dns.servers are refused without it, so the table adds it
// row by row.
const std::string hint = "（这类字段会把 root 的文件读写指到别处）";

// The tags a document may use and the file each one is turned into. A tag that is not a key here,
// such as `geosite-us`, yields `rule_set_missing`.
RuleSetMap rules() {
    return {{"geosite-cn", L"C:\\ProgramData\\zorl-cli\\rules\\geosite-cn.srs"},
            {"geoip-cn", L"C:\\ProgramData\\zorl-cli\\rules\\geoip-cn.srs"}};
}

// "ok", or "code: message".
std::string verdict(std::string_view text, const RuleSetMap& map = rules(),
                    std::uint16_t port = 9090) {
    // The rewritten document is dropped here. Tests that care about its content call
    // `validate_config` themselves.
    const auto r = validate_config(text, map, port, secret);
    if (r) return "ok";
    return fmt::format("{}: {}", zorl_tun::to_text(r.error().code), r.error().message);
}

const std::string tun = R"({"type":"tun"})";
// Puts extra top-level members after one valid tun inbound. The comma is written only when there
// are members, since `{"inbounds":[...],}` would be a syntax error and hide the rule under test.
std::string with_tun(std::string_view members) {
    return fmt::format(R"({{"inbounds":[{}]{}{}}})", tun, members.empty() ? "" : ",", members);
}

TEST(ConfigValidate, RefusesEverythingOutsideTheAllowList) {
    struct Case {
        std::string text;
        // The full verdict. An empty name after the last colon is intended: a type that is missing
        // or is not a string is reported as an empty string.
        std::string expected;
    };
    // Inputs are raw strings, so a backslash pair reaches the JSON parser and becomes one
    // character, while the expected texts are ordinary literals in which the compiler does the
    // same. The tag `a\\b` is therefore three characters long on both sides.
    const Case cases[] = {
        // Top level: the smallest refused key is named; file-like keys carry the hint.
        {with_tun(R"("certificate":{})"), "config_forbidden: 顶层 不允许字段 certificate" + hint},
        {with_tun(R"("ntp":{},"endpoints":[])"), "config_forbidden: 顶层 不允许字段 endpoints"},
        {with_tun(R"("experimental":{"cache_file":{}})"),
         "config_forbidden: experimental 不允许字段 cache_file" + hint},
        {with_tun(R"("experimental":{"debug_file":1,"cache_file":{}})"),
         "config_forbidden: experimental 不允许字段 cache_file" + hint},
        {with_tun(R"("experimental":{"v2ray_api":{}})"),
         "config_forbidden: experimental 不允许字段 v2ray_api"},
        {with_tun(R"("experimental":{"x_file":1})"),
         "config_forbidden: experimental 不允许字段 x_file" + hint},
        {with_tun(R"("experimental":{"_file":1})"),
         "config_forbidden: experimental 不允许字段 _file" + hint},
        {with_tun(R"("experimental":{"a_path":1})"),
         "config_forbidden: experimental 不允许字段 a_path" + hint},
        {with_tun(R"("log":{"level":"warn","file":"x"})"), "config_forbidden: log 不允许字段 file"},
        // Inbounds.
        {R"({"inbounds":[{"type":"tun","platform":{}}]})",
         "config_forbidden: inbounds 不允许字段 platform"},
        {R"({"inbounds":[{"type":"tun","sniff":true}]})",
         "config_forbidden: inbounds 不允许字段 sniff"},
        {R"({"inbounds":[1]})", "config_invalid: inbounds 的每一项都必须是对象"},
        {R"({"inbounds":[{"type":"mixed","tag":"m"}]})",
         "config_forbidden: 接管模式下只接受 tun 入站，收到 mixed"},
        {R"({"inbounds":[{"type":"tun"},{"tag":"x"}]})",
         "config_forbidden: 接管模式下只接受 tun 入站，收到 "},
        {R"({"inbounds":[{"type":"tun"},{"type":"tun"}]})", "ok"},
        {R"({"log":{}})", "config_invalid: 配置缺少 inbounds"},
        {R"({"inbounds":{"type":"tun"}})", "config_invalid: 配置缺少 inbounds"},
        {R"({"inbounds":[]})", "config_invalid: 配置没有入站"},
        // Outbounds: keys, then type, then tls, then multiplex.
        {with_tun(R"("outbounds":[{"type":"vless","zz":1,"detour":"x"}])"),
         "config_forbidden: outbounds 不允许字段 detour"},
        {with_tun(R"("outbounds":[{"type":"trojan","tag":"t"}])"),
         "config_forbidden: outbounds 不支持的类型：trojan"},
        {with_tun(R"("outbounds":[{"tag":"t"}])"), "config_forbidden: outbounds 不支持的类型："},
        {with_tun(R"("outbounds":[{"type":1}])"), "config_forbidden: outbounds 不支持的类型："},
        {with_tun(R"("outbounds":[{"type":"Direct"}])"),
         "config_forbidden: outbounds 不支持的类型：Direct"},
        {with_tun(R"("outbounds":["direct"])"), "config_invalid: outbounds 的每一项都必须是对象"},
        {with_tun(
             R"("outbounds":[{"type":"vless","tls":{"enabled":true,"certificate_path":"C:\\x"}}])"),
         "config_forbidden: outbounds.tls 不允许字段 certificate_path" + hint},
        {with_tun(R"("outbounds":[{"type":"vless","tls":{"ech":{}}}])"),
         "config_forbidden: outbounds.tls 不允许字段 ech"},
        {with_tun(R"("outbounds":[{"type":"vless","multiplex":{"padding":true}}])"),
         "config_forbidden: outbounds.multiplex 不允许字段 padding"},
        {with_tun(R"("outbounds":[{"type":"vless","tls":"on","multiplex":1}])"), "ok"},
        // DNS.
        {with_tun(R"("dns":{"fakeip":{}})"), "config_forbidden: dns 不允许字段 fakeip"},
        {with_tun(R"("dns":{"servers":[{"type":"dhcp"}]})"),
         "config_forbidden: dns.servers 不支持的类型：dhcp"},
        {with_tun(R"("dns":{"servers":[{"type":"local"}]})"),
         "config_forbidden: dns.servers 不支持的类型：local"},
        {with_tun(R"("dns":{"servers":[{"type":"udp","path":"/x"}]})"),
         "config_forbidden: dns.servers 不允许字段 path"},
        {with_tun(R"("dns":{"servers":[null]})"),
         "config_invalid: dns.servers 的每一项都必须是对象"},
        {with_tun(R"("dns":{"rules":[{"outbound":"x"}]})"),
         "config_forbidden: dns.rules 不允许字段 outbound"},
        {with_tun(R"("dns":{"rules":[[]]})"), "config_invalid: dns.rules 的每一项都必须是对象"},
        // Route.
        {with_tun(R"("route":{"geoip":{}})"), "config_forbidden: route 不允许字段 geoip"},
        {with_tun(R"("route":{"rule_set":[{"tag":"geoip-cn","url":"https://x"}]})"),
         "config_forbidden: route.rule_set 不允许字段 url"},
        {with_tun(R"("route":{"rule_set":[{"tag":"geoip-cn","download_detour":"x"}]})"),
         "config_forbidden: route.rule_set 不允许字段 download_detour"},
        {with_tun(R"("route":{"rule_set":[7]})"),
         "config_invalid: route.rule_set 的每一项都必须是对象"},
        {with_tun(R"("route":{"rules":[{"process_path":["C:\\x.exe"]}]})"),
         "config_forbidden: route.rules 不允许字段 process_path" + hint},
        {with_tun(R"("route":{"rules":["x"]})"),
         "config_invalid: route.rules 的每一项都必须是对象"},
        // Rule sets only from the rules folder.
        {with_tun(R"("route":{"rule_set":[{"type":"local"}]})"),
         "config_invalid: rule_set 缺少 tag"},
        {with_tun(R"("route":{"rule_set":[{"tag":5}]})"), "config_invalid: rule_set 缺少 tag"},
        {with_tun(R"("route":{"rule_set":[{"tag":"../../secrets"}]})"),
         "config_forbidden: rule_set tag 含路径成分：../../secrets"},
        {with_tun(R"("route":{"rule_set":[{"tag":"a\\b"}]})"),
         "config_forbidden: rule_set tag 含路径成分：a\\b"},
        {with_tun(R"("route":{"rule_set":[{"tag":"geoip-cn"},{"tag":"geosite-us"}]})"),
         "rule_set_missing: 缺少规则数据：geosite-us"},
        // The controller.
        {with_tun(R"("experimental":[])"), "config_invalid: experimental 必须是对象"},
        {with_tun(R"("experimental":"x")"), "config_invalid: experimental 必须是对象"},
        // Places of another type are skipped by the key checks.
        {with_tun(R"("log":"to a file","dns":[],"route":7)"), "ok"},
        // Not a document.
        {"[]", "config_invalid: 配置必须是一个 JSON 对象"},
        {"\"tun\"", "config_invalid: 配置必须是一个 JSON 对象"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the streamed input shows which row
    // failed.
    for (const Case& c : cases) EXPECT_EQ(verdict(c.text), c.expected) << c.text;
}

TEST(ConfigValidate, SizeAndSyntaxComeFirst) {
    // Blanks alone are not a JSON document, so getting `config_too_large` rather than a syntax
    // error shows that the length is tested before parsing.
    const std::string over(protocol::max_config_len + 1, ' ');
    EXPECT_EQ(verdict(over), "config_too_large: 配置 524289 字节，超过上限 524288");
    // Exactly at the limit: the size passes and the document is read.
    std::string at = with_tun("");
    // JSON allows trailing whitespace, so padding changes only the size. The bare document has 29
    // bytes and receives 524259 blanks to make 524288, which is still accepted: the limit is
    // inclusive.
    at.append(protocol::max_config_len - at.size(), ' ');
    EXPECT_EQ(verdict(at), "ok");
    // The text stops where a value must follow. Only the start of the message and the position are
    // compared, because the rest is the JSON library's own wording.
    const std::string bad = verdict("{\"inbounds\":");
    EXPECT_TRUE(bad.starts_with("config_invalid: 配置不是合法 JSON：")) << bad;
    EXPECT_NE(bad.find(" at line 1 column"), std::string::npos) << bad;
    // A refusal of the key checks or rule sets wins over port 0; the inbound checks come after.
    EXPECT_EQ(verdict("{}", rules(), 0), "bad_request: clash 端口不能为 0");
    // Both the key and the port are wrong here, so the answer shows which check runs first.
    EXPECT_EQ(verdict(with_tun(R"("zz":1)"), rules(), 0), "config_forbidden: 顶层 不允许字段 zz");
    EXPECT_EQ(verdict(with_tun(""), rules(), 0), "bad_request: clash 端口不能为 0");
}

TEST(ConfigValidate, TheControllerIsForcedOntoTheServicePortAndSecret) {
    // An empty rule map is enough, because the document names no rule set. It has no
    // `experimental` member either, so the validator must create the whole branch.
    const auto doc = validate_config(R"({"inbounds":[{"type":"tun"}]})", {}, 52110, secret);
    ASSERT_TRUE(doc);
    // Parsed values are compared, so key order and spacing do not matter, but an additional member
    // anywhere would fail.
    EXPECT_EQ(*doc, json::parse(R"({"inbounds":[{"type":"tun"}],"experimental":{"clash_api":{
        "external_controller":"127.0.0.1:52110","secret":")" +
                                secret + R"("}}})"));
}

TEST(ConfigValidate, ARealisticConfigurationPassesAndIsRewritten) {
    const std::string text = zorl::test::read_test_data("service/tun-1.12.json");
    const auto doc = validate_config(text, rules(), 40001, secret);
    // Must be an ASSERT, since `*doc` is read below.
    ASSERT_TRUE(doc) << doc.error().message;
    // Starting from the input itself means that any change other than the three made below breaks
    // the final comparison.
    json expected = json::parse(text);
    // `output` must be absent from the result, although the document is accepted. This differs
    // from `file` in the same place, which refuses the whole document.
    expected["log"].erase("output");
    // Replaces the object as a whole, so controller settings from the input must not survive
    // beside the forced address and secret.
    expected["experimental"]["clash_api"] = {{"external_controller", "127.0.0.1:40001"},
                                             {"secret", secret}};
    // Arrays compare in order, so the entries must stay geosite first, then geoip. Each path is
    // the one `rules()` gives for the tag.
    expected["route"]["rule_set"] = json::parse(R"([
        {"format":"binary","path":"C:\\ProgramData\\zorl-cli\\rules\\geosite-cn.srs","tag":"geosite-cn","type":"local"},
        {"format":"binary","path":"C:\\ProgramData\\zorl-cli\\rules\\geoip-cn.srs","tag":"geoip-cn","type":"local"}])");
    EXPECT_EQ(*doc, expected);
    // Without rule files the same document cannot start.
    EXPECT_EQ(verdict(text, {}), "rule_set_missing: 缺少规则数据：geosite-cn");
}

// The client's sanitised TUN configuration keeps `sniff` on its tun inbound and a trojan
// node, which this gate does not admit; the two sides disagree until one of them changes.
TEST(ConfigValidate, TheClientsSanitisedConfigurationIsRefusedOnItsInbound) {
    const std::string text = zorl::test::read_test_data("sanitize/tun-sanitized.json");
    // Only one refusal is returned, so the text names `sniff` and says nothing of the trojan node.
    EXPECT_EQ(verdict(text), "config_forbidden: inbounds 不允许字段 sniff");
}

}  // namespace
}  // namespace zorl_service
