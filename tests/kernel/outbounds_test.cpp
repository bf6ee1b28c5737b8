/*
 * Checks how the outbounds of a configuration are read: which of them are nodes, which selector is
 * chosen, and which tags are listed. Each case parses a small JSON text, or one data file, and
 * compares the result of node_kind, selector_tag, nodes_of or outbound_tags. Input of the wrong
 * JSON kind is expected to give no value or an empty list, not an exception.
 */
#include "src/kernel/outbounds.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.hpp"

namespace zorl_cli::connection {
namespace {

using nlohmann::json;

TEST(NodeKind, KeepsOnlyTaggedOutboundsOfNodeTypes) {
    struct Case {
        const char* outbound;
        std::optional<NodeBrief> expected;
    };
    // Types are ruled out by exact name, so an unfamiliar one such as "Selector" still counts as a
    // node. Both members must be text: a numeric tag is refused, not converted.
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
    // A null final_tag leaves out "route" altogether, which is a different case from a final that
    // names no outbound.
    const auto config = [](const char* final_tag, const char* outbounds) {
        json doc = json::parse(outbounds);
        json cfg = {{"outbounds", doc}};
        if (final_tag != nullptr) cfg["route"] = {{"final", final_tag}};
        return cfg;
    };
    const char* two = R"([{"tag":"A","type":"urltest"},{"tag":"B","type":"selector"}])";
    // The final names a urltest group, not a selector, so the choice falls to the first selector,
    // B.
    EXPECT_EQ(selector_tag(config("A", two)), "B");
    EXPECT_EQ(selector_tag(config("B", two)), "B");
    EXPECT_EQ(selector_tag(config(nullptr, two)), "B");

    const char* three =
        R"([{"tag":"S1","type":"selector"},{"tag":"A","type":"vmess"},{"tag":"S2","type":"selector"}])";
    // S2 wins over the earlier S1 only because the final names it; with "A" (a node) or "missing"
    // the result is S1.
    EXPECT_EQ(selector_tag(config("S2", three)), "S2");
    EXPECT_EQ(selector_tag(config("A", three)), "S1");
    EXPECT_EQ(selector_tag(config("missing", three)), "S1");

    // Duplicate tags: only the first outbound named by route.final decides.
    const char* dup =
        R"([{"tag":"S1","type":"selector"},{"tag":"F","type":"urltest"},{"tag":"F","type":"selector"}])";
    // The first F is a urltest, and the search does not go on to the selector F behind it, so the
    // fallback gives S1.
    EXPECT_EQ(selector_tag(config("F", dup)), "S1");
    const char* dup_first_selector =
        R"([{"tag":"F","type":"selector"},{"tag":"S1","type":"selector"},{"tag":"F","type":"vmess"}])";
    // The reverse order: the first F is a selector, so the vmess with the same tag has no effect.
    EXPECT_EQ(selector_tag(config("F", dup_first_selector)), "F");

    // The first selector without a text tag ends the search even when a later one has one.
    EXPECT_EQ(
        selector_tag(config(nullptr, R"([{"type":"selector"},{"tag":"S","type":"selector"}])")),
        std::nullopt);
    EXPECT_EQ(selector_tag(config(nullptr, R"([{"tag":"A","type":"vmess"}])")), std::nullopt);
    // Outbounds that are not an array, no outbounds at all, and a document that is not an object
    // give no tag.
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

namespace zorl_cli::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zorl::base::read_file;

TEST(StoreNodesOf, KeepsNodeOutboundsInOrder) {
    const json outbounds = json::parse(R"([
        {"tag":"select","type":"selector","outbounds":["hk","jp"]},
        {"tag":"hk","type":"shadowsocks","server":"1.2.3.4"},
        {"tag":"direct","type":"direct"},
        {"tag":"auto","type":"urltest"},
        {"tag":"jp","type":"vless"},
        {"type":"trojan"},
        {"tag":"block","type":"block"},
        {"tag":"dns-out","type":"dns"}
    ])");
    // Two of the eight outbounds remain, in document order. The trojan has a node type but no tag,
    // so it is dropped too.
    const std::vector<NodeBrief> expected{{"hk", "shadowsocks"}, {"jp", "vless"}};
    EXPECT_EQ(nodes_of(outbounds), expected);
    EXPECT_TRUE(nodes_of(json::object()).empty());
}

TEST(StoreNodesOf, ListsTheNodesOfASubscriptionConfiguration) {
    const auto text =
        read_file(fs::path(ZORL_TEST_DATA_DIR) / "store" / "subscription-config.json");
    ASSERT_TRUE(text);
    const json config = json::parse(*text);
    const std::vector<NodeBrief> expected{
        {"🇭🇰 香港 01", "shadowsocks"}, {"🇯🇵 日本 02", "vmess"}, {"us-03", "hysteria2"}};
    // config is const, and operator[] on a const json must not be given a missing key, so the data
    // file has to keep both "outbounds" and "route".
    EXPECT_EQ(nodes_of(config["outbounds"]), expected);
    // Unlike nodes_of, this lists groups and the built-in types too: eight tags against three
    // nodes.
    EXPECT_EQ(outbound_tags(config["outbounds"]),
              (std::vector<std::string>{"节点选择", "自动选择", "🇭🇰 香港 01", "🇯🇵 日本 02", "us-03",
                                        "direct", "block", "dns-out"}));
    EXPECT_TRUE(nodes_of(config["route"]).empty());
}

TEST(StoreOutboundTags, PassesOverOutboundsWithoutATextTag) {
    // The number tag, the empty object and the bare 3 are skipped without ending the walk, so "b"
    // is still found.
    EXPECT_EQ(outbound_tags(json::parse(R"([{"tag": "a"}, {"tag": 5}, {}, {"tag": "b"}, 3])")),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(outbound_tags(json::parse(R"({"tag": "a"})")).empty());
}

}  // namespace
}  // namespace zorl_cli::store
