/*
 * Checks how a configuration gets a selector that holds its direct outbound and its proxy. Inline
 * tables pin the single steps: finding the direct tag and the proxy target, recognising a rule
 * that sends split traffic direct, finding a selector already present and choosing the tag for a
 * new one. Planning and installing then run over a JSON fixture, whose cases pass through expand,
 * selector_of and scope_of before anything is compared. Planning only reads the document, while
 * installing edits it in place, and both must return the same tags.
 */
#include "src/kernel/route_scope.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "tests/support/test_data.hpp"

namespace zorl_cli::assemble {
namespace {

using nlohmann::json;

// Any value but "global" counts as smart, so a misspelt scope in the fixture runs as smart instead
// of failing.
TrafficScope scope_of(const json& text) {
    return text == "global" ? TrafficScope::global : TrafficScope::smart;
}

// The fixture's "outbounds" list stands in for a missing "outbounds" member and for each
// "$outbounds" placeholder inside one.
json expand(json doc, const json& common) {
    // A config that is a list or a plain value has no members to fill in, and passes through as it
    // is so that cases can use such documents.
    if (!doc.is_object()) return doc;
    if (!doc.contains("outbounds")) {
        doc["outbounds"] = common;
        return doc;
    }
    // The list is built anew because one placeholder can grow into several entries: with common
    // [a, b], ["$outbounds", x] becomes [a, b, x]. Order is kept, as the documents are later
    // compared entry by entry.
    json list = json::array();
    for (const auto& item : doc["outbounds"]) {
        if (item == "$outbounds") {
            for (const auto& o : common) list.push_back(o);
        } else {
            list.push_back(item);
        }
    }
    // Replaced only after the loop, which still walks the old member.
    doc["outbounds"] = list;
    return doc;
}

// Null stands for "no selector expected" and leaves the tags unset. Otherwise the fixture must
// give three texts in the order selector, direct, proxy; get throws on an entry of another type.
RouteSelector selector_of(const json& tags) {
    if (tags.is_null()) return {};
    return RouteSelector{.selector = tags[0].get<std::string>(),
                         .direct = tags[1].get<std::string>(),
                         .proxy = tags[2].get<std::string>()};
}

// Turns the tags into one line so that a failed comparison is readable: a full set gives
// "zorl-cli-local,D,P", an empty one "-,-,-".
std::string show(const RouteSelector& r) {
    const auto one = [](const std::optional<std::string>& t) { return t ? *t : "-"; };
    return one(r.selector) + "," + one(r.direct) + "," + one(r.proxy);
}

// A case must have "name", "config", "selector" and "scope", because reading a missing key of a
// const json with [] is undefined. Only "result" may be left out.
TEST(RouteSelectorInstall, FixtureCases) {
    const json fixture = json::parse(zorl::test::read_test_data("assemble/route_scope.json"));
    const json& common = fixture["outbounds"];
    for (const auto& c : fixture["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const json config = expand(c["config"], common);
        // A case without "result" expects installation to change nothing, so the expanded input is
        // also the expected output.
        const json expected = c.contains("result") ? expand(c["result"], common) : config;
        const RouteSelector tags = selector_of(c["selector"]);
        const TrafficScope scope = scope_of(c["scope"]);

        // A null "selector" in the fixture thus also says that the document does not support
        // scopes.
        EXPECT_EQ(scope_supported(config), tags.selector.has_value());

        // Planning gives the same tags for either scope and leaves the document alone.
        EXPECT_EQ(show(plan_route_selector(config, TrafficScope::smart)), show(tags));
        EXPECT_EQ(show(plan_route_selector(config, TrafficScope::global)), show(tags));

        // Installing edits its argument, so it gets a copy and config stays as the input.
        json doc = config;
        EXPECT_EQ(show(install_route_selector(doc, scope)), show(tags));
        EXPECT_EQ(doc, expected) << doc.dump();
    }
}

TEST(RouteSelectorInstall, PlanningLeavesTheStoredDocumentAlone) {
    const json stored = json::parse(R"({"outbounds":[{"type":"direct","tag":"D"},
        {"type":"selector","tag":"P","outbounds":["A"]},{"type":"vmess","tag":"A"}]})");
    const json before = stored;
    const RouteSelector planned = plan_route_selector(stored, TrafficScope::smart);
    // "D" is the only direct outbound, the selector "P" is preferred to the node "A", and "P"
    // holds neither "D" nor itself, so no existing selector fits and the unnumbered new tag is
    // chosen.
    EXPECT_EQ(planned, (RouteSelector{"zorl-cli-local", "D", "P"}));
    EXPECT_EQ(stored, before);
    EXPECT_FALSE(stored.contains("route"));
}

// The type is compared exactly, so "Direct" does not match. A document of the wrong shape, such as
// a list at the top or an object under "outbounds", gives no tag instead of throwing.
TEST(RouteScope, DirectTag) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({"outbounds":[{"type":"vmess","tag":"A"},{"type":"direct","tag":"D"}]})", "D"},
        {R"({"outbounds":[{"type":"direct","tag":"D1"},{"type":"direct","tag":"D2"}]})", "D1"},
        // Only the first direct outbound counts, even without a usable tag.
        {R"({"outbounds":[{"type":"direct"},{"type":"direct","tag":"D2"}]})", std::nullopt},
        {R"({"outbounds":[{"type":"direct","tag":7}]})", std::nullopt},
        {R"({"outbounds":[{"type":"Direct","tag":"D"}]})", std::nullopt},
        {R"({"outbounds":[{"type":"vmess","tag":"A"}]})", std::nullopt},
        {R"({"outbounds":{"type":"direct","tag":"D"}})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([{"type":"direct","tag":"D"}])", std::nullopt},
    };
    for (const auto& [config, expected] : cases) {
        EXPECT_EQ(direct_tag(json::parse(config)), expected) << config;
    }
}

// The target is chosen in steps: the outbound named by route.final if its type qualifies, then a
// tagged selector, then the first single node. A URL-test group is taken only when final names it.
// The steps treat a missing tag differently: an untagged selector is passed over in favour of node
// "A", but an untagged first node ends the search although "B" follows.
TEST(RouteScope, ProxyTarget) {
    const auto config = [](const char* final_tag, const char* outbounds) {
        json cfg = {{"outbounds", json::parse(outbounds)}};
        // Without a final tag the document has no "route" member at all.
        if (final_tag != nullptr) cfg["route"] = {{"final", final_tag}};
        return cfg;
    };
    // The selector comes last, after a group and a node, so getting "S" shows that type decides
    // and not position.
    const char* mixed = R"([{"type":"direct","tag":"D"},{"type":"block","tag":"X"},
        {"type":"dns","tag":"N"},{"type":"urltest","tag":"U","outbounds":["A"]},
        {"type":"vmess","tag":"A"},{"type":"selector","tag":"S","outbounds":["A"]}])";
    // With final "D" the search passes "D" (direct), "U" (group), "T" (no type) and "T1" (numeric
    // type) and stops at "B", before "A".
    const char* no_selector = R"([{"type":"direct","tag":"D"},{"type":"urltest","tag":"U"},
        {"tag":"T"},{"type":1,"tag":"T1"},{"type":"trojan","tag":"B"},{"type":"vmess","tag":"A"}])";
    struct Case {
        const char* final_tag;
        const char* outbounds;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"U", mixed, "U"},  // a URL-test group qualifies
        {"A", mixed, "A"},  // so does a single node
        {"S", mixed, "S"},
        {"D", mixed, "S"},  // direct, block and DNS outbounds do not
        {"X", mixed, "S"},
        {"N", mixed, "S"},
        {"missing", mixed, "S"},
        {nullptr, mixed, "S"},
        {"U", no_selector, "U"},
        {"D", no_selector, "B"},  // outbounds without a text type are passed over
        {nullptr, R"([{"type":"selector"},{"type":"vmess","tag":"A"}])", "A"},
        {nullptr, R"([{"type":"direct","tag":"D"},{"type":"vmess"},{"type":"trojan","tag":"B"}])",
         std::nullopt},
        {nullptr, R"([{"type":"direct","tag":"D"},{"type":"urltest","tag":"U"}])", std::nullopt},
        {"T", R"([{"tag":"T"},{"type":"vmess","tag":"A"}])", "A"},  // final without a type
        {"A", R"({"A":{"type":"vmess","tag":"A"}})", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(proxy_target(config(c.final_tag, c.outbounds)), c.expected)
            << (c.final_tag ? c.final_tag : "(none)") << " " << c.outbounds;
    }
    // A final that is not a text is ignored.
    EXPECT_EQ(proxy_target(json::parse(R"({"route":{"final":["A"]},
        "outbounds":[{"type":"vmess","tag":"A"},{"type":"selector","tag":"S"}]})")),
              "S");
}

// A rule counts when its outbound is exactly the direct tag, its action is missing, not a text or
// "route", and it matches by rule set or by domain. An empty rule_set list alone does not count,
// but beside a "domain" member it does no harm. Members such as ip_cidr and domain_regex do not
// make a split rule.
TEST(RouteScope, DirectSplitRule) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"outbound":"D","rule_set":["geosite-cn"]})", true},
        {R"({"outbound":"D","rule_set":"geosite-cn"})", true},
        {R"({"outbound":"D","rule_set":null})", true},  // any value but an empty list
        {R"({"outbound":"D","rule_set":{}})", true},
        {R"({"outbound":"D","domain":[]})", true},  // whatever the domain members hold
        {R"({"outbound":"D","domain_suffix":".cn"})", true},
        {R"({"outbound":"D","domain_keyword":null})", true},
        {R"({"outbound":"D","rule_set":[],"domain":["a.cn"]})", true},
        {R"({"outbound":"D","rule_set":[]})", false},
        {R"({"outbound":"D","ip_cidr":["10.0.0.0/8"]})", false},
        {R"({"outbound":"D","domain_regex":["cn$"]})", false},
        {R"({"outbound":"D"})", false},
        {R"({"outbound":"D","domain":["a.cn"],"action":"route"})", true},
        {R"({"outbound":"D","domain":["a.cn"],"action":5})", true},
        {R"({"outbound":"D","domain":["a.cn"],"action":"reject"})", false},
        {R"({"outbound":"D","domain":["a.cn"],"action":"Route"})", false},
        {R"({"outbound":"A","domain":["a.cn"]})", false},
        {R"({"outbound":"d","domain":["a.cn"]})", false},
        {R"({"outbound":"D ","domain":["a.cn"]})", false},
        {R"({"outbound":["D"],"domain":["a.cn"]})", false},
        {R"({"domain":["a.cn"]})", false},
        {R"(["D"])", false},
        {R"("D")", false},
    };
    for (const auto& [rule, expected] : cases) {
        EXPECT_EQ(is_direct_split_rule(json::parse(rule), "D"), expected) << rule;
    }
}

// A selector is recognised by one of two exact tags and by a list holding both "D" and "P", in
// whatever order and beside other entries. The first fitting entry wins regardless of which of the
// two tags it has, and one that lacks "P" is skipped, not taken as the end of the search.
TEST(RouteScope, FindRouteSelector) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"([{"type":"selector","tag":"zorl-cli-local","outbounds":["D","P"]}])", "zorl-cli-local"},
        {R"([{"type":"selector","tag":"route-local","outbounds":["A","P","B","D"]}])",
         "route-local"},
        {R"([{"type":"selector","tag":"zorl-cli-local","outbounds":["D"]},
             {"type":"selector","tag":"route-local","outbounds":["P","D"]}])",
         "route-local"},
        {R"([{"type":"selector","tag":"route-local","outbounds":["D","P"]},
             {"type":"selector","tag":"zorl-cli-local","outbounds":["D","P"]}])",
         "route-local"},
        {R"([{"type":"selector","tag":"zorl-cli-local-2","outbounds":["D","P"]}])", std::nullopt},
        {R"([{"type":"selector","tag":"my-local","outbounds":["D","P"]}])", std::nullopt},
        {R"([{"type":"urltest","tag":"zorl-cli-local","outbounds":["D","P"]}])", std::nullopt},
        {R"([{"tag":"zorl-cli-local","outbounds":["D","P"]}])", std::nullopt},
        {R"([{"type":"selector","tag":"zorl-cli-local","outbounds":"D,P"}])", std::nullopt},
        {R"([{"type":"selector","tag":"zorl-cli-local","outbounds":[]}])", std::nullopt},
        {R"([{"type":"selector","tag":"zorl-cli-local","outbounds":[["D"],"P"]}])", std::nullopt},
        {R"([])", std::nullopt},
        {R"({"type":"selector","tag":"zorl-cli-local","outbounds":["D","P"]})", std::nullopt},
    };
    for (const auto& [outbounds, expected] : cases) {
        EXPECT_EQ(find_route_selector(json::parse(outbounds), "D", "P"), expected) << outbounds;
    }
}

TEST(RouteScope, FreshSelectorTag) {
    const auto tagged = [](std::initializer_list<std::string> tags) {
        // The list starts with an untagged outbound, so the search for used tags also has to cope
        // with an entry that has none.
        json list = json::array({{{"type", "direct"}}});
        for (const auto& t : tags) list.push_back({{"type", "vmess"}, {"tag", t}});
        return list;
    };
    EXPECT_EQ(fresh_selector_tag(json::array()), "zorl-cli-local");
    EXPECT_EQ(fresh_selector_tag(tagged({"zorl-cli-local-2", "route-local"})), "zorl-cli-local");
    EXPECT_EQ(fresh_selector_tag(tagged({"zorl-cli-local"})), "zorl-cli-local-2");
    // The order of the taken tags does not matter: the plain tag, 2 and 3 are in use, so 4 is
    // next.
    EXPECT_EQ(
        fresh_selector_tag(tagged({"zorl-cli-local-3", "zorl-cli-local", "zorl-cli-local-2"})),
        "zorl-cli-local-4");
    // The lowest free number is taken, not the highest plus one: 3 is in use, but 2 is still free.
    EXPECT_EQ(fresh_selector_tag(tagged({"zorl-cli-local", "zorl-cli-local-3"})),
              "zorl-cli-local-2");

    // Every numbered tag taken: a random number, unchecked.
    json full = tagged({"zorl-cli-local"});
    // The numbers 2 to 99 and the plain tag make 99 taken tags. These entries have no type, so the
    // tag alone must mark a name as used.
    for (int n = 2; n <= 99; ++n) full.push_back({{"tag", "zorl-cli-local-" + std::to_string(n)}});
    // rfind with position 0 looks only at the start of the text, which makes this a prefix test.
    EXPECT_EQ(fresh_selector_tag(full).rfind("zorl-cli-local-", 0), 0u);
    std::set<std::string> seen;
    // One draw cannot show that the number varies, so twenty are collected in a set that must end
    // up with more than one tag.
    for (int i = 0; i < 20; ++i) {
        const std::string tag = fresh_selector_tag(full);
        const std::string number = tag.substr(std::string("zorl-cli-local-").size());
        // These two checks are ASSERTs because std::stoul below throws on a text without digits,
        // and would accept trailing letters unnoticed.
        ASSERT_FALSE(number.empty());
        ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << tag;
        EXPECT_LE(std::stoul(number), 65535u);
        seen.insert(tag);
    }
    EXPECT_GT(seen.size(), 1u);
}

}  // namespace
}  // namespace zorl_cli::assemble
