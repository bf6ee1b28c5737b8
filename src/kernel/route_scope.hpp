// Traffic scope routing: the selector outbound through which a running kernel switches
// between "split by the configuration's own rules" (smart) and "everything through the
// proxy" (global). Pure functions on sing-box configuration documents; none of them fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/profiles/profile.hpp"

namespace zorl_cli {

// The tags of the traffic-scope selector, of the configuration's direct outbound and of its
// proxy target: all three present, or all three absent when the configuration does not
// support the scope switch.
struct RouteSelector {
    std::optional<std::string> selector;
    std::optional<std::string> direct;
    std::optional<std::string> proxy;

    bool operator==(const RouteSelector&) const = default;
};

namespace assemble {

// The tag of the first outbound of type "direct" (none when that one has no text tag).
std::optional<std::string> direct_tag(const nlohmann::json& config);

// Where the switch sends traffic under `global`: `route.final` when it names a routing
// outbound, else the first selector, else the first node.
std::optional<std::string> proxy_target(const nlohmann::json& config);

// A route rule that sends traffic matched by domain or rule set to the direct outbound.
bool is_direct_split_rule(const nlohmann::json& rule, std::string_view direct);

// The tag of an existing traffic-scope selector ("zorl-cli-local" or "route-local") whose
// members include both `direct` and `proxy`.
std::optional<std::string> find_route_selector(const nlohmann::json& outbounds,
                                               std::string_view direct, std::string_view proxy);

// A tag for a new selector that no outbound uses yet: "zorl-cli-local", then
// "zorl-cli-local-2" ... "zorl-cli-local-99", then one with a random number.
std::string fresh_selector_tag(const nlohmann::json& outbounds);

// Whether switching the scope changes anything for this configuration.
bool scope_supported(const nlohmann::json& config);

// Adds (or reuses) the traffic-scope selector with the default for `scope` and points the
// direct split rules, and a catch-all when unmatched traffic goes direct, at it. A
// configuration that does not support the switch is left unchanged (all tags absent).
RouteSelector install_route_selector(nlohmann::json& config, TrafficScope scope);

// The tags install_route_selector would give, worked out on a copy; `config` is unchanged.
RouteSelector plan_route_selector(const nlohmann::json& config, TrafficScope scope);

// The scope switch of a configuration, worked out on a copy by the rules of assembly: the
// switching group's tag and its targets for `smart` and `global`, each optional.
RouteSelector scope_switch(const nlohmann::json& config);

}  // namespace assemble
}  // namespace zorl_cli
