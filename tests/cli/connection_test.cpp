/*
 * Checks how node_kind and selector_tag read sing-box outbounds, using small inline JSON
 * documents. node_kind judges one outbound and gives its tag and type, or nothing. selector_tag
 * looks at a whole config and picks one selector by the route's final tag and the order of the
 * outbounds. Both must answer malformed shapes with a fallback or an empty result.
 */
#include "src/connection.hpp"

#include <gtest/gtest.h>

namespace zorl_cli::connection {
namespace {

using nlohmann::json;

TEST(NodeKind, KeepsOnlyTaggedOutboundsOfNodeTypes) {
    struct Case {
        const char* outbound;
        std::optional<NodeBrief> expected;
    };
    // The tag and the type must both be texts: a number, a null or a missing member gives nothing,
    // and so does a JSON value that is not an object.
    const Case cases[] = {
        {R"({"tag":"hk-1","type":"vmess"})", NodeBrief{"hk-1", "vmess"}},
        {R"({"tag":"jp","type":"Selector"})", NodeBrief{"jp", "Selector"}},  // case-sensitive
        {R"({"tag":"x","type":"selector"})", std::nullopt},
        {R"({"tag":"x","type":"urltest"})", std::nullopt},
        {R"({"tag":"x","type":"direct"})", std::nullopt},
        {R"({"tag":"x","type":"block"})", std::nullopt},
        {R"({"tag":"x","type":"dns"})", std::nullopt},
        {R"({"type":"vmess"})", std::nullopt},
        {R"({"tag":"x"})", std::nullopt},
        {R"({"tag":7,"type":"vmess"})", std::nullopt},
        {R"({"tag":"x","type":null})", std::nullopt},
        {R"("vmess")", std::nullopt},
        {R"([])", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(node_kind(json::parse(c.outbound)), c.expected) << c.outbound;
    }
}

TEST(SelectorTag, PrefersTheFinalSelectorThenTheFirstSelector) {
    const auto config = [](const char* final_tag, const char* outbounds) {
        json doc = json::parse(outbounds);
        json cfg = {{"outbounds", doc}};
        // With a null final_tag the config has no route member at all, which differs from a route
        // whose final matches nothing.
        if (final_tag != nullptr) cfg["route"] = {{"final", final_tag}};
        return cfg;
    };
    // "A" is a valid final outbound but a urltest, so even a final of "A" must lead to "B".
    const char* two = R"([{"tag":"A","type":"urltest"},{"tag":"B","type":"selector"}])";
    EXPECT_EQ(selector_tag(config("A", two)), "B");
    EXPECT_EQ(selector_tag(config("B", two)), "B");
    EXPECT_EQ(selector_tag(config(nullptr, two)), "B");

    const char* three =
        R"([{"tag":"S1","type":"selector"},{"tag":"A","type":"vmess"},{"tag":"S2","type":"selector"}])";
    EXPECT_EQ(selector_tag(config("S2", three)), "S2");
    // Here final names a vmess outbound, and below no outbound at all. Both fall back to S1, the
    // first selector in order, not to S2.
    EXPECT_EQ(selector_tag(config("A", three)), "S1");
    EXPECT_EQ(selector_tag(config("missing", three)), "S1");

    // The first selector without a text tag ends the search even when a later one has one.
    EXPECT_EQ(
        selector_tag(config(nullptr, R"([{"type":"selector"},{"tag":"S","type":"selector"}])")),
        std::nullopt);
    EXPECT_EQ(selector_tag(config(nullptr, R"([{"tag":"A","type":"vmess"}])")), std::nullopt);
    // Outbounds that are not an array, absent outbounds and a root that is not an object all count
    // as having no selector.
    EXPECT_EQ(selector_tag(json::parse(R"({"outbounds":{}})")), std::nullopt);
    EXPECT_EQ(selector_tag(json::parse(R"({})")), std::nullopt);
    EXPECT_EQ(selector_tag(json::parse(R"([1])")), std::nullopt);
    // A route that is not an object, or a final that is not a text, falls back to the first.
    EXPECT_EQ(
        selector_tag(json::parse(R"({"route":5,"outbounds":[{"tag":"S","type":"selector"}]})")),
        "S");
    EXPECT_EQ(selector_tag(json::parse(
                  R"({"route":{"final":1},"outbounds":[{"tag":"S","type":"selector"}]})")),
              "S");
}

}  // namespace
}  // namespace zorl_cli::connection
