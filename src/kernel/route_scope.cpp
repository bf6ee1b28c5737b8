/*
 * Puts a selector into a kernel configuration so that traffic can be switched between going direct
 * and going through the proxy. direct_tag and proxy_target find the two ends, scope_supported
 * decides whether the routing gives the switch a place to act, and install_route_selector reuses
 * or adds the selector and points the rules at it. plan_route_selector and scope_switch run the
 * same steps on a copy and return only the tags. Searches go through the outbounds in list order
 * and take the first match, so that order affects the result.
 */
#include "src/kernel/route_scope.hpp"

#include <array>

#include "base/json_value.hpp"
#include "base/random.hpp"
#include "src/kernel/outbounds.hpp"

namespace zorl_cli::assemble {
namespace {

constexpr std::string_view kSelectorBase = "zorl-cli-local";
constexpr std::array<std::string_view, 2> kSelectorTags{"zorl-cli-local", "route-local"};

using zorl::base::json::list_member;
using zorl::base::json::member;
using zorl::base::json::text_is;
using zorl::base::json::text_member;

bool has_tag(const nlohmann::json& outbounds, std::string_view tag) {
    for (const auto& outbound : outbounds) {
        if (text_is(outbound, "tag", tag)) return true;
    }
    return false;
}

bool holds_text(const nlohmann::json& list, std::string_view text) {
    for (const auto& item : list) {
        if (item.is_string() && item.get_ref<const std::string&>() == text) return true;
    }
    return false;
}

}  // namespace

// Only the first direct outbound counts: if it has no text tag the result is none, even when a
// later one has a tag.
std::optional<std::string> direct_tag(const nlohmann::json& config) {
    const nlohmann::json* outbounds = list_member(config, "outbounds");
    if (outbounds == nullptr) return std::nullopt;
    for (const auto& outbound : *outbounds) {
        if (!text_is(outbound, "type", "direct")) continue;
        const std::string* tag = text_member(outbound, "tag");
        if (tag == nullptr) return std::nullopt;
        return *tag;
    }
    return std::nullopt;
}

// Tries three sources in turn: the route's final, the first selector, then the first outbound of a
// node type. With a final that names a direct outbound, a selector "pick" and a node "n1", the
// final is passed over and the result is "pick".
std::optional<std::string> proxy_target(const nlohmann::json& config) {
    const nlohmann::json* outbounds = list_member(config, "outbounds");
    if (outbounds == nullptr) return std::nullopt;

    // The final outbound, when it routes anywhere but direct, blocked or to DNS.
    if (const nlohmann::json* route = member(config, "route")) {
        if (const std::string* final_tag = text_member(*route, "final")) {
            for (const auto& outbound : *outbounds) {
                if (!text_is(outbound, "tag", *final_tag)) continue;
                const std::string* type = text_member(outbound, "type");
                if (type != nullptr && *type != "dns" && *type != "block" && *type != "direct") {
                    return *final_tag;
                }
                // The first outbound with the final's tag settles it; an unsuitable type leads on
                // to the selectors.
                break;
            }
        }
    }
    for (const auto& outbound : *outbounds) {
        if (!text_is(outbound, "type", "selector")) continue;
        if (const std::string* tag = text_member(outbound, "tag")) return *tag;
        break;
    }
    for (const auto& outbound : *outbounds) {
        const std::string* type = text_member(outbound, "type");
        if (type == nullptr || !connection::is_node_type(*type)) continue;
        const std::string* tag = text_member(outbound, "tag");
        if (tag == nullptr) return std::nullopt;
        return *tag;
    }
    return std::nullopt;
}

// Picks out rules that send chosen domains or rule sets direct. An action other than "route"
// excludes a rule, and one that has only ip_cidr and the direct outbound does not qualify, so it
// stays direct in either scope.
bool is_direct_split_rule(const nlohmann::json& rule, std::string_view direct) {
    if (!text_is(rule, "outbound", direct)) return false;
    const std::string* action = text_member(rule, "action");
    if (action != nullptr && *action != "route") return false;
    if (const nlohmann::json* rule_set = member(rule, "rule_set")) {
        if (!(rule_set->is_array() && rule_set->empty())) return true;
    }
    return rule.contains("domain") || rule.contains("domain_suffix") ||
           rule.contains("domain_keyword");
}

std::optional<std::string> find_route_selector(const nlohmann::json& outbounds,
                                               std::string_view direct, std::string_view proxy) {
    if (!outbounds.is_array()) return std::nullopt;
    for (const auto& outbound : outbounds) {
        if (!text_is(outbound, "type", "selector")) continue;
        const std::string* tag = text_member(outbound, "tag");
        if (tag == nullptr) continue;
        if (*tag != kSelectorTags[0] && *tag != kSelectorTags[1]) continue;
        const nlohmann::json* members = list_member(outbound, "outbounds");
        if (members == nullptr || members->empty()) continue;
        // Both tags are needed, or the selector could not switch to one of the two ends.
        if (holds_text(*members, direct) && holds_text(*members, proxy)) return *tag;
    }
    return std::nullopt;
}

std::string fresh_selector_tag(const nlohmann::json& outbounds) {
    const std::string base(kSelectorBase);
    if (!outbounds.is_array() || !has_tag(outbounds, base)) return base;
    // With "zorl-cli-local" taken, the first free name from "zorl-cli-local-2" to
    // "zorl-cli-local-99" is used.
    for (int n = 2; n <= 99; ++n) {
        std::string candidate = base + "-" + std::to_string(n);
        if (!has_tag(outbounds, candidate)) return candidate;
    }
    return base + "-" + std::to_string(zorl::base::random_u32() & 0xFFFFu);
}

bool scope_supported(const nlohmann::json& config) {
    const auto direct = direct_tag(config);
    const auto proxy = proxy_target(config);
    if (!direct || !proxy) return false;

    const nlohmann::json* route = member(config, "route");
    const std::string* final_tag = route != nullptr ? text_member(*route, "final") : nullptr;
    if (final_tag == nullptr || *final_tag == *direct) return true;

    // With any other final the switch needs a direct split rule to redirect or a selector that
    // already holds both tags.
    if (const nlohmann::json* rules = list_member(*route, "rules")) {
        for (const auto& rule : *rules) {
            if (is_direct_split_rule(rule, *direct)) return true;
        }
    }
    const nlohmann::json* outbounds = list_member(config, "outbounds");
    return outbounds != nullptr && find_route_selector(*outbounds, *direct, *proxy).has_value();
}

RouteSelector install_route_selector(nlohmann::json& config, TrafficScope scope) {
    if (!scope_supported(config)) return {};
    // Both optionals are set here because scope_supported has just required them. The tags are
    // copied, so changing the outbounds list below cannot invalidate them.
    const std::string direct = *direct_tag(config);
    const std::string proxy = *proxy_target(config);
    // The default is the only thing the scope decides: with direct "d" and proxy "n1", global
    // gives "n1" and any other scope gives "d".
    const std::string& default_tag = scope == TrafficScope::global ? proxy : direct;

    if (!config.is_object()) return {};
    const auto outbounds_it = config.find("outbounds");
    if (outbounds_it == config.end() || !outbounds_it->is_array()) return {};
    nlohmann::json& outbounds = *outbounds_it;

    std::string selector;
    if (auto existing = find_route_selector(outbounds, direct, proxy)) {
        selector = std::move(*existing);
        for (auto& outbound : outbounds) {
            if (!text_is(outbound, "tag", selector)) continue;
            outbound["default"] = default_tag;
            break;
        }
    } else {
        selector = fresh_selector_tag(outbounds);
        outbounds.push_back(nlohmann::json{{"type", "selector"},
                                           {"tag", selector},
                                           {"outbounds", nlohmann::json::array({direct, proxy})},
                                           {"default", default_tag}});
    }
    RouteSelector result{.selector = selector, .direct = direct, .proxy = proxy};

    if (!config.contains("route")) config["route"] = nlohmann::json::object();
    nlohmann::json& route = config["route"];
    if (!route.is_object()) return result;

    std::optional<std::string> final_tag;
    if (const std::string* text = text_member(route, "final")) final_tag = *text;

    if (!route.contains("rules")) route["rules"] = nlohmann::json::array();
    nlohmann::json& rules = route["rules"];
    if (!rules.is_array()) return result;

    // A rule that sent a domain_suffix to "d" now names the selector, whose default keeps it
    // direct in the smart scope and sends it through the proxy in the global one.
    for (auto& rule : rules) {
        if (is_direct_split_rule(rule, direct)) rule["outbound"] = selector;
    }
    if (!final_tag || *final_tag == direct) {
        rules.push_back(nlohmann::json{{"outbound", selector}});
    }
    return result;
}

RouteSelector plan_route_selector(const nlohmann::json& config, TrafficScope scope) {
    nlohmann::json copy = config;
    return install_route_selector(copy, scope);
}

// The scope passed here has no effect on the result, since it only sets the default in the
// discarded copy.
RouteSelector scope_switch(const nlohmann::json& config) {
    return plan_route_selector(config, TrafficScope::smart);
}

}  // namespace zorl_cli::assemble
