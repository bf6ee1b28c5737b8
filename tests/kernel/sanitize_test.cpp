// Sanitising an assembled configuration for the Windows TUN service.
#include "src/kernel/sanitize.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "src/core/store_file.hpp"
#include "src/core/tun_identity.hpp"
#include "tests/support/fake_kernel.hpp"
#include "tests/support/test_data.hpp"

namespace zorl_cli::assemble {
namespace {

using nlohmann::json;

// Wraps a bare document for sanitize with one fixed node and an empty route selector, so that the
// cases differ only in their config.
AssembledConfig assembled(json config) {
    return AssembledConfig{.nodes = {NodeBrief{.tag = "A", .kind = "vless"}},
                           .route_selector = {},
                           .config = std::move(config)};
}

// Each case: an input document and the document it becomes, or the exact error.
TEST(Sanitize, CaseTable) {
    const json cases = json::parse(zorl::test::read_test_data("sanitize/cases.json"));
    // An empty case list would run no checks and still pass.
    ASSERT_FALSE(cases.empty());
    for (const json& c : cases) {
        // at throws on a missing member, so an incomplete case fails the test instead of being
        // read as null.
        const std::string name = c.at("name");
        const json input = c.at("input");
        const auto result = sanitize(assembled(input));
        // The presence of "output" decides which way a case goes; without it sanitize must fail
        // and the case must have an "error" member. The ASSERTs end the whole table at the first
        // case that goes the wrong way.
        if (c.contains("output")) {
            ASSERT_TRUE(result) << name << ": " << result.error().to_json_text();
            EXPECT_EQ(*result, c["output"]) << name << "\n got: " << result->dump();
        } else {
            ASSERT_FALSE(result) << name << ": " << result->dump();
            // Compared as parsed JSON, so member order and spacing in the error text do not
            // matter.
            EXPECT_EQ(json::parse(result.error().to_json_text()), c.at("error")) << name;
        }
    }
}

// A whole TUN assembly: written out, the sanitised document is exactly the expected file
// (every object's members in ascending byte order, two-blank indentation), and the
// caller's document is left as it was.
TEST(Sanitize, WrittenDocumentOfAWholeAssembly) {
    const json input = json::parse(zorl::test::read_test_data("sanitize/tun-assembled.json"));
    AssembledConfig whole = assembled(input);
    // Set by hand because the fixture holds only the config. The order is selector, direct, proxy.
    whole.route_selector = RouteSelector{"zorl-cli-local", "direct", "节点选择"};
    // Copied before whole is moved into sanitize, since whole must not be read after that.
    const AssembledConfig kept = whole;

    const auto result = sanitize(std::move(whole));
    ASSERT_TRUE(result) << result.error().to_json_text();

    zorl::test::TempDir dir;
    const auto file = dir.path() / L"config.json";
    ASSERT_TRUE(store::write_json(file, *result));
    // The raw bytes are compared because comparing parsed documents would not notice a change of
    // indentation or member order. A file that cannot be read counts as empty text and so fails
    // the comparison.
    EXPECT_EQ(zorl::base::read_file(file).value_or(""),
              zorl::test::read_test_data("sanitize/tun-sanitized.json"));
    EXPECT_EQ(kept.config, input);
}

// The TUN connect path: a stored profile assembled for TUN mode, then sanitised.
TEST(Sanitize, AfterATunAssembly) {
    tun_identity::install();
    // The profile carries what the checks below look for: an "experimental" block that has to go,
    // a remote rule set that is cut down to its tag, and a direct split rule that the smart scope
    // sends through the selector.
    const auto profile = parse_config(R"({
        "log": {"level": "debug"},
        "inbounds": [{"type": "mixed", "tag": "in", "listen_port": 7890}],
        "outbounds": [{"type": "direct", "tag": "direct"}, {"type": "vless", "tag": "A"},
                      {"type": "selector", "tag": "proxy", "outbounds": ["A"]}],
        "route": {"final": "proxy", "rules": [{"rule_set": ["cn"], "outbound": "direct"}],
                  "rule_set": [{"tag": "cn", "type": "remote", "format": "binary",
                                "url": "https://example.com/cn.srs"}]},
        "dns": {"servers": [{"tag": "local", "type": "local"}]},
        "experimental": {"cache_file": {"enabled": true}}})");
    ASSERT_TRUE(profile);
    auto assembly = build_config(*profile, AssembleParams{.secret = "",
                                                          .mixed_port = std::nullopt,
                                                          .control_port = 0,
                                                          .mode = ConnectMode::tun,
                                                          .scope = TrafficScope::smart});
    ASSERT_TRUE(assembly) << assembly.error().to_json_text();
    // A copy, because assembly is moved into sanitize and its rules are still needed to build the
    // expected list.
    const json assembled_route = assembly->config["route"];
    // Shows that the member is there before sanitising, so that its absence afterwards is the work
    // of sanitize.
    ASSERT_TRUE(assembly->config["inbounds"][0].contains("dns_address"));

    const auto result = sanitize(std::move(*assembly));
    ASSERT_TRUE(result) << result.error().to_json_text();
    EXPECT_FALSE(result->contains("experimental"));
    EXPECT_EQ((*result)["dns"]["strategy"], "ipv4_only");
    // An ASSERT, since indexing past the end of a const json list is undefined.
    ASSERT_EQ((*result)["inbounds"].size(), 1u);
    EXPECT_EQ((*result)["inbounds"][0]["type"], "tun");
    EXPECT_FALSE((*result)["inbounds"][0].contains("dns_address"));
    EXPECT_EQ((*result)["route"]["rule_set"], json::parse(R"([{"tag":"cn"}])"));
    // The assembly's rules (here the split rule, now through the scope selector) follow
    // the three added at the front; QUIC is rejected at the end.
    json rules = json::parse(
        R"([{"action":"sniff","sniffer":["http","tls","quic","dns"],"timeout":"300ms"},
            {"action":"hijack-dns","protocol":"dns"},{"action":"reject","ip_version":6}])");
    // Taken from the assembly instead of written out, so this test does not depend on the tag the
    // scope selector got. Comparing the whole list checks the order as well as the content.
    for (const json& rule : assembled_route["rules"]) rules.push_back(rule);
    rules.push_back({{"action", "reject"}, {"protocol", "quic"}});
    EXPECT_EQ((*result)["route"]["rules"], rules);
    EXPECT_EQ((*result)["route"]["auto_detect_interface"], true);
}

// The reject rule is appended only when the route is an object with a "rules" list, its final is a
// text other than the direct tag, and no rule rejects QUIC yet. With final "D" and direct tag "D"
// nothing is added; with the same final and no direct tag the rule is.
TEST(Sanitize, QuicRejectOnItsOwn) {
    const json quic = {{"action", "reject"}, {"protocol", "quic"}};
    struct Case {
        const char* name;
        json route;
        std::optional<std::string> direct;
        json rules_after;  // null: the route is unchanged
    } cases[] = {
        {"final other than direct", {{"final", "A"}, {"rules", json::array()}}, "D", {quic}},
        {"no direct tag: any text final",
         {{"final", "D"}, {"rules", json::array()}},
         std::nullopt,
         {quic}},
        {"final is direct", {{"final", "D"}, {"rules", json::array()}}, "D", nullptr},
        {"no final", {{"rules", json::array()}}, "D", nullptr},
        {"rules not a list", {{"final", "A"}, {"rules", "x"}}, "D", nullptr},
        {"no rules", {{"final", "A"}}, "D", nullptr},
        {"already rejected",
         {{"final", "A"}, {"rules", {{{"protocol", "quic"}, {"action", "reject"}}}}},
         "D",
         nullptr},
        {"a QUIC rule that routes does not count",
         {{"final", "A"}, {"rules", {{{"protocol", "quic"}, {"outbound", "A"}}}}},
         "D",
         {{{"protocol", "quic"}, {"outbound", "A"}}, quic}},
    };
    for (const auto& c : cases) {
        // add_quic_reject edits in place, so each case works on a copy and c.route stays available
        // for the comparison.
        json route = c.route;
        add_quic_reject(route, c.direct);
        if (c.rules_after.is_null()) {
            // The whole route is compared, so a "rules" member added where there was none would
            // show up too.
            EXPECT_EQ(route, c.route) << c.name;
        } else {
            EXPECT_EQ(route["rules"], c.rules_after) << c.name;
        }
    }
    // A route that is not an object must be left alone, not turned into one or thrown on.
    json not_object = json::array();
    add_quic_reject(not_object, std::nullopt);
    EXPECT_EQ(not_object, json::array());
}

TEST(Sanitize, FirstUnsupportedRouteKey) {
    EXPECT_EQ(first_unsupported_route_key(json::parse(
                  R"({"rules":[],"final":"A","rule_set":[],"auto_detect_interface":true,
                      "default_domain_resolver":"local"})")),
              std::nullopt);
    // nlohmann::json keeps object members sorted by key, so "first" means first in byte order:
    // "geosite" is reported although "zeta" is written before it. "final" is supported and
    // skipped.
    EXPECT_EQ(first_unsupported_route_key(json::parse(R"({"zeta":1,"final":"A","geosite":[]})")),
              "geosite");
    // Keys are compared exactly, so a capital letter makes a supported key unsupported.
    EXPECT_EQ(first_unsupported_route_key(json::parse(R"({"Final":"A"})")), "Final");
    EXPECT_EQ(first_unsupported_route_key(json::array()), std::nullopt);
}

}  // namespace
}  // namespace zorl_cli::assemble
