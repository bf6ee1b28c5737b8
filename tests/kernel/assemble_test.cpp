/*
 * Checks how an imported sing-box document is parsed, how it is turned into the configuration the
 * kernel runs, and how nodes are picked from it. Most tests are tables: a JSON text goes through
 * one function and the result is compared as JSON, with errors flattened to their four fields. The
 * larger build cases come from a fixture file whose "$tun" and "$ipv6" shorthands are expanded
 * before comparing. Tests that build a configuration share a test class that installs the tun
 * identity once before the first of them runs; the parsing and node tests do without it.
 */
#include "src/kernel/assemble.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json_writer.hpp"
#include "src/core/tun_identity.hpp"
#include "tests/support/test_data.hpp"

namespace zorl_cli::assemble {
namespace {

using nlohmann::json;

// The hint is the same for text that is not JSON and for JSON that is not an object.
constexpr const char* kReimport = "重新导入一份 sing-box 配置。";

// Flattens an error to the shape used in the fixture file, so one comparison covers all four parts
// and a mismatch prints them together.
json error_json(const AppError& e) {
    return json{{"code", std::string(e.code())},
                {"message", e.message()},
                {"reason", e.reason()},
                {"hint", e.hint()}};
}

// The reason is expected to be empty: the reader's own text is part of the message.
json invalid(const std::string& message, const std::string& hint) {
    return json{{"code", "CONFIG_INVALID"}, {"message", message}, {"reason", ""}, {"hint", hint}};
}

TEST(ParseConfig, ObjectsOnlyWithTheReadersOwnError) {
    struct Case {
        const char* text;
        std::optional<json> error;  // none: the text parses to the object it spells
    };
    // Columns count from 1, so in the fourth text the stray brace is character 16 and in the fifth
    // the x is character 4; empty input reports column 0. The last four texts are valid JSON and
    // are refused only for not being objects.
    const Case cases[] = {
        {R"({"outbounds":[{"tag":"a","type":"vmess"}],"log":{}})", std::nullopt},
        {" \n{}\n ", std::nullopt},
        {"", invalid("配置不是合法 JSON：EOF while parsing a value at line 1 column 0", kReimport)},
        {"{\"outbounds\": [}",
         invalid("配置不是合法 JSON：expected value at line 1 column 16", kReimport)},
        {"{} x", invalid("配置不是合法 JSON：trailing characters at line 1 column 4", kReimport)},
        {"[]", invalid("配置必须是一个 JSON 对象", kReimport)},
        {R"("text")", invalid("配置必须是一个 JSON 对象", kReimport)},
        {"null", invalid("配置必须是一个 JSON 对象", kReimport)},
        {"17890", invalid("配置必须是一个 JSON 对象", kReimport)},
    };
    for (const auto& c : cases) {
        auto parsed = parse_config(c.text);
        if (c.error) {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(error_json(parsed.error()), *c.error) << c.text;
        } else {
            ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
            EXPECT_EQ(*parsed, json::parse(c.text)) << c.text;
        }
    }
}

// The secret, control port, mode and scope must be present, as `at` throws without them. A missing
// mixed port leaves the default of AssembleParams in place; it is tested with `contains` first
// because `[]` on a const object needs the key to exist.
AssembleParams params_of(const json& p) {
    AssembleParams params;
    params.secret = p.at("secret").get<std::string>();
    if (p.contains("mixed_port")) params.mixed_port = p["mixed_port"].get<std::uint16_t>();
    params.control_port = p.at("control_port").get<std::uint16_t>();
    // Only "tun" and "global" are compared. Other spellings in a fixture count as system proxy and
    // smart scope without an error.
    params.mode = p.at("mode") == "tun" ? ConnectMode::tun : ConnectMode::system_proxy;
    params.scope = p.at("scope") == "global" ? TrafficScope::global : TrafficScope::smart;
    return params;
}

// "$ipv6" stands for the admitted default exclusions, alone or spliced into a list.
json expand_exclusions(const json& value, const json& ipv6) {
    if (value == "$ipv6") return ipv6;
    if (!value.is_array()) return value;
    json list = json::array();
    for (const auto& item : value) {
        if (item == "$ipv6") {
            // The exclusions are added one by one to keep the list flat: an address followed by
            // "$ipv6" with two exclusions gives three strings, not a string and a nested list.
            for (const auto& p : ipv6) list.push_back(p);
        } else {
            list.push_back(item);
        }
    }
    return list;
}

// Expected inbounds written as {"$tun": {...}} are the fixed tun values plus those members.
json expand_expected(json config, const json& fixture) {
    // The document is taken by value, so the fixture itself stays unexpanded. Without inbounds
    // there is nothing to expand, and asking first keeps `[]` from adding a null member to the
    // expected document.
    if (!config.contains("inbounds")) return config;
    for (auto& inbound : config["inbounds"]) {
        if (!inbound.contains("$tun")) continue;
        // Starts from the fixed values and lets the members under "$tun" add to them or replace
        // them, so a case spells out only what is particular to it.
        json full = fixture["tun_fixed"];
        for (const auto& [key, value] : inbound["$tun"].items()) {
            full[key] = key == "route_exclude_address"
                            ? expand_exclusions(value, fixture["ipv6_exclusions"])
                            : value;
        }
        // The whole inbound is replaced, so a member written beside "$tun" instead of inside it
        // would be lost.
        inbound = full;
    }
    return config;
}

// Null stands for a selector with none of its three parts. When only some are set, the others show
// as "?", so a half-filled selector cannot pass for an absent one.
json selector_json(const RouteSelector& r) {
    if (!r.selector && !r.direct && !r.proxy) return nullptr;
    return json::array({r.selector.value_or("?"), r.direct.value_or("?"), r.proxy.value_or("?")});
}

// Keeps the order of the nodes, which makes their order part of each comparison.
json nodes_json(const std::vector<NodeBrief>& nodes) {
    json list = json::array();
    for (const auto& n : nodes) list.push_back({{"tag", n.tag}, {"kind", n.kind}});
    return list;
}

class BuildConfig : public ::testing::Test {
  protected:
    // Runs once before the first BuildConfig test, not before each one, so the tests share what it
    // installs.
    static void SetUpTestSuite() { tun_identity::install(); }
};

TEST_F(BuildConfig, FixtureCases) {
    const json fixture = json::parse(zorl::test::read_test_data("assemble/build_config.json"));
    // Keeps an emptied or cut fixture file from passing with few cases or none.
    ASSERT_GE(fixture["cases"].size(), 10u);
    for (const auto& c : fixture["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const json config = c["config"];
        // Compared with `config` after both calls below.
        const json before = config;
        const auto built = build_config(config, params_of(c["params"]));
        // Run on the same document as the build, to tell below whether a failure came from the
        // references or from a later step.
        const auto checked = validate_refs(config);
        EXPECT_EQ(config, before);  // a document passed as an lvalue is never changed
        // A document handed over gives the same result as one copied.
        const auto handed_over = build_config(json(config), params_of(c["params"]));
        ASSERT_EQ(built.has_value(), handed_over.has_value());
        if (built) {
            EXPECT_EQ(handed_over->config, built->config);
            EXPECT_EQ(nodes_json(handed_over->nodes), nodes_json(built->nodes));
        } else {
            EXPECT_EQ(error_json(handed_over.error()), error_json(built.error()));
        }

        if (c.contains("error")) {
            ASSERT_FALSE(built) << built->config.dump();
            EXPECT_EQ(error_json(built.error()), c["error"]);
            // Reference errors come from validate_refs, unchanged.
            if (c["error"]["code"] == "CONFIG_INVALID") {
                // With CONFIG_INVALID the reference check alone must fail with the identical
                // error. With another code the references must be fine, so the build failed for a
                // different reason.
                ASSERT_FALSE(checked);
                EXPECT_EQ(error_json(checked.error()), c["error"]);
            } else {
                EXPECT_TRUE(checked);
            }
            // An error case has no "expected" member to go on with.
            continue;
        }
        EXPECT_TRUE(checked);
        ASSERT_TRUE(built) << built.error().message();
        const json& expected = c["expected"];
        EXPECT_EQ(nodes_json(built->nodes), expected["nodes"]);
        EXPECT_EQ(selector_json(built->route_selector), expected["route_selector"]);
        EXPECT_EQ(built->config, expand_expected(expected["config"], fixture))
            << built->config.dump();
    }
}

// The input gives its members out of order on purpose of the check: "route" comes before
// "outbounds", "zeta" before "dns", and one outbound has its type first, the other its tag. The
// text written must still match the stored file byte for byte.
TEST_F(BuildConfig, WritesMembersInByteOrder) {
    const auto config = parse_config(
        R"({"route":{"rules":[{"outbound":"D","domain_suffix":[".cn"]}],"final":"P"},)"
        R"("outbounds":[{"type":"direct","tag":"D"},{"tag":"P","type":"vmess","server":"p.example"}],)"
        R"("zeta":1,"dns":{"servers":[]}})");
    ASSERT_TRUE(config);
    const auto built = build_config(*config, AssembleParams{.secret = "s3cr3t",
                                                            .mixed_port = 17890,
                                                            .control_port = 20000,
                                                            .mode = ConnectMode::system_proxy,
                                                            .scope = TrafficScope::smart});
    ASSERT_TRUE(built);
    std::string expected = zorl::test::read_test_data("assemble/written_system_proxy.json");
    // Line ends at the end of the stored file are not part of the comparison; those inside it are.
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) {
        expected.pop_back();
    }
    EXPECT_EQ(zorl::base::json::dump(built->config, zorl::base::json::Style::indented), expected);
}

TEST_F(BuildConfig, ScopesDifferInTheSelectorDefaultOnly) {
    const auto config = parse_config(
        R"({"outbounds":[{"type":"direct","tag":"D"},{"type":"selector","tag":"P","outbounds":["A"]},)"
        R"({"type":"vmess","tag":"A"}],"route":{"final":"D","rules":[{"domain":"x.cn","outbound":"D"}]}})");
    ASSERT_TRUE(config);
    for (ConnectMode mode : {ConnectMode::tun, ConnectMode::system_proxy}) {
        // The scope is left out here because each round sets it twice below, with everything else
        // unchanged between the two builds.
        AssembleParams params{.secret = "", .mixed_port = 17890, .control_port = 0, .mode = mode};
        params.scope = TrafficScope::smart;
        auto smart = build_config(*config, params);
        params.scope = TrafficScope::global;
        auto global = build_config(*config, params);
        ASSERT_TRUE(smart && global);
        EXPECT_EQ(smart->route_selector, global->route_selector);
        // The selector is expected as the last outbound. This is a reference into the smart
        // result, so the assignment below changes that document.
        json& selector = smart->config["outbounds"].back();
        EXPECT_EQ(selector["default"], "D");
        EXPECT_EQ(global->config["outbounds"].back()["default"], "P");
        // With the one default made equal, the two documents must match completely. This catches a
        // difference between the scopes anywhere else, in rules, dns or inbounds.
        selector["default"] = "P";
        EXPECT_EQ(smart->config, global->config);
    }
}

// Direct outbounds and selectors are no nodes, and the rest keep their order. Outbounds given as
// an object, missing outbounds and a document that is an array yield an empty list, not an error.
TEST(NodeList, NodesOfTheOutboundsList) {
    EXPECT_EQ(node_list(json::parse(R"({"outbounds":[{"type":"direct","tag":"D"},
        {"type":"vmess","tag":"A"},{"type":"hysteria2","tag":"B"},{"type":"selector","tag":"S"}]})")),
              (std::vector<NodeBrief>{{"A", "vmess"}, {"B", "hysteria2"}}));
    EXPECT_TRUE(node_list(json::parse(R"({"outbounds":{"type":"vmess","tag":"A"}})")).empty());
    EXPECT_TRUE(node_list(json::parse(R"({})")).empty());
    EXPECT_TRUE(node_list(json::parse(R"([{"type":"vmess","tag":"A"}])")).empty());
}

TEST(DefaultNode, SelectorDefaultThenMembersThenFinalThenFirstNode) {
    // The first match wins, in the order the test name gives. In the second case the default D is
    // a direct outbound, so the members D, B, A are tried in turn and B is taken, although A comes
    // first among the outbounds. In the third, the number 1 and the urltest group U are passed
    // over and A is left. Without a node anywhere the answer is nullopt.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        // The selector's default, when it is a node.
        {R"({"outbounds":[{"type":"selector","tag":"S","outbounds":["A","B"],"default":"B"},
            {"type":"vmess","tag":"A"},{"type":"vmess","tag":"B"}]})",
         "B"},
        // A default that is no node: the first member that is a node.
        {R"({"outbounds":[{"type":"selector","tag":"S","outbounds":["D","B","A"],"default":"D"},
            {"type":"direct","tag":"D"},{"type":"vmess","tag":"A"},{"type":"vmess","tag":"B"}]})",
         "B"},
        {R"({"outbounds":[{"type":"selector","tag":"S","outbounds":[1,"U","A"],"default":7},
            {"type":"urltest","tag":"U"},{"type":"vmess","tag":"A"},{"type":"vmess","tag":"B"}]})",
         "A"},
        // The node selector is the one route.final names.
        {R"({"route":{"final":"S2"},"outbounds":[{"type":"selector","tag":"S1","outbounds":["A"]},
            {"type":"selector","tag":"S2","outbounds":["B"]},{"type":"vmess","tag":"A"},
            {"type":"vmess","tag":"B"}]})",
         "B"},
        // No node among the members: route.final when it is a node, else the first node.
        {R"({"route":{"final":"B"},"outbounds":[{"type":"selector","tag":"S","outbounds":["D"]},
            {"type":"direct","tag":"D"},{"type":"vmess","tag":"A"},{"type":"vmess","tag":"B"}]})",
         "B"},
        {R"({"route":{"final":"D"},"outbounds":[{"type":"selector","tag":"S","outbounds":"A"},
            {"type":"direct","tag":"D"},{"type":"vmess","tag":"A"},{"type":"vmess","tag":"B"}]})",
         "A"},
        // No selector at all.
        {R"({"route":{"final":"B"},"outbounds":[{"type":"vmess","tag":"A"},{"type":"vmess","tag":"B"}]})",
         "B"},
        {R"({"route":{"final":"U"},"outbounds":[{"type":"urltest","tag":"U"},{"type":"vmess","tag":"A"}]})",
         "A"},
        {R"({"outbounds":[{"type":"direct","tag":"D"},{"type":"trojan","tag":"A"}]})", "A"},
        // A selector without a text tag: no node selector.
        {R"({"outbounds":[{"type":"selector","outbounds":["B"]},{"type":"vmess","tag":"A"},
            {"type":"vmess","tag":"B"}]})",
         "A"},
        {R"({"outbounds":[{"type":"direct","tag":"D"},{"type":"selector","tag":"S","outbounds":["D"]}]})",
         std::nullopt},
        {R"({"outbounds":{"A":{"type":"vmess","tag":"A"}}})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& [config, expected] : cases) {
        // Parsed without a check of its own, so a slip in a case's JSON throws and fails the test.
        const json doc = json::parse(config);
        EXPECT_EQ(default_node(doc), expected) << config;
    }
}

}  // namespace
}  // namespace zorl_cli::assemble
