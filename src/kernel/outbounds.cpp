/*
 * Decides which outbounds are nodes and which selector group switches between them. The type test
 * feeds node_kind, which nodes_of applies to a whole list, so a change to the excluded types
 * alters node lists and counts everywhere they are used. Tag listing is kept apart from it,
 * because a reference may also name a group or a direct outbound.
 */
#include "src/kernel/outbounds.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/json_value.hpp"

namespace zorl_cli::connection {
namespace {

using zorl::base::json::list_member;
using zorl::base::json::member;
using zorl::base::json::text_is;
using zorl::base::json::text_member;

}  // namespace

bool is_node_type(std::string_view type) {
    // An exclusion list: a type not named here, even an unknown one, counts as a node. The match
    // is exact, so "Direct" would count as one too.
    static constexpr std::array<std::string_view, 5> kNotNodes{"dns", "block", "direct", "urltest",
                                                               "selector"};
    return std::ranges::find(kNotNodes, type) == kNotNodes.end();
}

std::optional<NodeBrief> node_kind(const nlohmann::json& outbound) {
    const std::string* tag = text_member(outbound, "tag");
    const std::string* type = text_member(outbound, "type");
    if (tag == nullptr || type == nullptr || !is_node_type(*type)) return std::nullopt;
    return NodeBrief{.tag = *tag, .kind = *type};
}

std::optional<std::string> selector_tag(const nlohmann::json& config) {
    const nlohmann::json* outbounds = list_member(config, "outbounds");
    if (outbounds == nullptr) return std::nullopt;

    if (const nlohmann::json* route = member(config, "route")) {
        if (const std::string* final_tag = text_member(*route, "final")) {
            // Only the first outbound of that tag counts: when it is no selector, a later
            // outbound with the same tag does not make it one.
            const auto named = std::ranges::find_if(
                *outbounds, [&](const nlohmann::json& o) { return text_is(o, "tag", *final_tag); });
            if (named != outbounds->end() && text_is(*named, "type", "selector")) return *final_tag;
        }
    }
    // Also reached when route.final names something other than a selector. With final "hk-1" of
    // type "vless" and a selector tagged "proxy", the result is "proxy".
    for (const auto& outbound : *outbounds) {
        if (!text_is(outbound, "type", "selector")) continue;
        const std::string* tag = text_member(outbound, "tag");
        // The search ends at the first selector even without a usable tag; a later one is not
        // tried.
        if (tag == nullptr) return std::nullopt;
        return *tag;
    }
    return std::nullopt;
}

}  // namespace zorl_cli::connection

namespace zorl_cli::store {

std::vector<NodeBrief> nodes_of(const nlohmann::json& outbounds) {
    std::vector<NodeBrief> nodes;
    if (!outbounds.is_array()) return nodes;
    // Entries that are not nodes are skipped, and repeated tags are kept, so the result can hold
    // two nodes of the same tag.
    for (const auto& outbound : outbounds) {
        if (auto node = connection::node_kind(outbound)) nodes.push_back(std::move(*node));
    }
    return nodes;
}

std::vector<std::string> outbound_tags(const nlohmann::json& outbounds) {
    std::vector<std::string> tags;
    if (!outbounds.is_array()) return tags;
    for (const auto& outbound : outbounds) {
        if (const std::string* tag = zorl::base::json::text_member(outbound, "tag")) {
            tags.push_back(*tag);
        }
    }
    return tags;
}

}  // namespace zorl_cli::store
