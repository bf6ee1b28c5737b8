/*
 * Rewrites an assembled sing-box document in place, step by step, and hands it back or stops at
 * the first error. The document is owned by the call, so a half-edited one is simply dropped. On
 * each level the unwanted keys are erased before that level's list of allowed keys is checked, so
 * an erased key never causes a refusal. Rule order carries meaning because sing-box tries rules
 * from top to bottom: missing sniff and DNS rules go to the front, the IPv6 reject behind them,
 * the QUIC reject to the end.
 */
#include "src/kernel/sanitize.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "base/json_value.hpp"
#include "src/kernel/route_scope.hpp"

namespace zorl_cli::assemble {

using nlohmann::json;

namespace {

constexpr std::string_view hint_reimport = "重新导入配置；反复出现就回主客户端重新导出。";
constexpr std::string_view hint_update = "更新客户端，或回主客户端重新导出配置。";

constexpr std::array<std::string_view, 5> allowed_route_keys = {
    "rules", "final", "rule_set", "auto_detect_interface", "default_domain_resolver"};
constexpr std::array<std::string_view, 6> allowed_top_keys = {
    "log", "dns", "route", "inbounds", "outbounds", "experimental"};

AppError invalid(std::string message, std::string_view hint) {
    return AppError::make(codes::config_invalid, std::move(message)).with_hint(std::string(hint));
}

AppError forbidden(std::string message) {
    return AppError::make(codes::config_forbidden, std::move(message))
        .with_hint(std::string(hint_update));
}

using zorl::base::json::member;
using zorl::base::json::text_is;

// Only an integer 6 counts: a rule with the text "6" is not recognised, and the standard reject is
// then added beside it.
bool is_ipv6_reject(const json& rule) {
    const json* version = member(rule, "ip_version");
    return version && version->is_number_integer() && *version == 6 &&
           text_is(rule, "action", "reject");
}

bool is_quic_reject(const json& rule) {
    return text_is(rule, "protocol", "quic") && text_is(rule, "action", "reject");
}

bool any_action(const json& rules, std::string_view action) {
    for (const json& rule : rules)
        if (text_is(rule, "action", action)) return true;
    return false;
}

// nlohmann::json keeps object keys sorted by default, so with unknown keys "zeta" and "alpha" the
// one returned is "alpha". A value that is not an object gives none, so callers check the type
// themselves.
template <std::size_t N>
std::optional<std::string> first_key_outside(const json& object,
                                             const std::array<std::string_view, N>& allowed) {
    if (!object.is_object()) return std::nullopt;
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (auto a : allowed) known = known || key == a;
        if (!known) return key;
    }
    return std::nullopt;
}

json sniff_rule() {
    // nlohmann::json turns a braced list of pairs that start with a text into an object; the four
    // sniffer names are not pairs, so they become an array.
    return {{"action", "sniff"}, {"sniffer", {"http", "tls", "quic", "dns"}}, {"timeout", "300ms"}};
}
json dns_hijack_rule() { return {{"action", "hijack-dns"}, {"protocol", "dns"}}; }
json ipv6_reject_rule() { return {{"action", "reject"}, {"ip_version", 6}}; }
json quic_reject_rule() { return {{"action", "reject"}, {"protocol", "quic"}}; }

}  // namespace

// Appending keeps the configuration's own rules ahead, so only QUIC that no earlier rule has
// settled is rejected. Matching on the protocol relies on a sniff rule having run before.
void add_quic_reject(json& route, const std::optional<std::string>& direct) {
    const json* final_tag = member(route, "final");
    if (!final_tag || !final_tag->is_string()) return;
    if (direct && final_tag->get_ref<const std::string&>() == *direct) return;
    const auto rules = route.find("rules");
    if (rules == route.end() || !rules->is_array()) return;
    for (const json& rule : *rules)
        if (is_quic_reject(rule)) return;
    rules->push_back(quic_reject_rule());
}

std::optional<std::string> first_unsupported_route_key(const json& route) {
    return first_key_outside(route, allowed_route_keys);
}

std::expected<json, AppError> sanitize(AssembledConfig assembled) {
    // Only the document is kept; the nodes and selector tags go with `assembled`.
    json config = std::move(assembled.config);

    const std::optional<std::string> direct = direct_tag(config);
    if (!config.is_object()) return std::unexpected(invalid("配置必须是一个 JSON 对象", {}));

    config.erase("experimental");
    config.erase("http_clients");

    const auto route_it = config.find("route");
    if (route_it == config.end() || !route_it->is_object())
        return std::unexpected(
            invalid("Windows TUN 需要 route 对象，才能注入 IPv6 拒绝规则", hint_reimport));
    json& route = *route_it;

    const auto dns = config.find("dns");
    if (dns == config.end() || !dns->is_object())
        return std::unexpected(
            invalid("Windows TUN 需要 dns 对象，才能把解析限定为 IPv4", hint_reimport));
    (*dns)["strategy"] = "ipv4_only";

    route.erase("default_http_client");

    // Route rules refer to a rule set by its tag, so the tag is the one field that must survive. A
    // `rule_set` that is not an array passes through untouched.
    if (const auto sets = route.find("rule_set"); sets != route.end() && sets->is_array()) {
        json tags = json::array();
        for (const json& set : *sets) {
            const json* tag = member(set, "tag");
            if (!tag || !tag->is_string())
                return std::unexpected(invalid("rule_set 缺少 tag", hint_reimport));
            tags.push_back({{"tag", *tag}});
        }
        *sets = std::move(tags);
    }

    if (!route.contains("rules")) route["rules"] = json::array();
    json& rules = route["rules"];
    if (rules.is_array()) {
        const bool has_hijack = any_action(rules, "hijack-dns");
        const bool has_sniff = any_action(rules, "sniff");
        // Both checks above are made before either insertion. With neither rule present, the
        // hijack goes in first and the sniff then lands in front of it, so the protocol is known
        // when the hijack is tried.
        if (!has_hijack) rules.insert(rules.begin(), dns_hijack_rule());
        if (!has_sniff) rules.insert(rules.begin(), sniff_rule());
    }

    if (!rules.is_array())
        return std::unexpected(
            invalid("Windows TUN 的 route.rules 必须是数组，才能拒绝 IPv6 目的地", hint_reimport));
    bool has_ipv6_reject = false;
    for (const json& rule : rules) has_ipv6_reject = has_ipv6_reject || is_ipv6_reject(rule);
    if (!has_ipv6_reject) {
        // Skips the leading run of sniff and hijack rules, so DNS queries sent to an IPv6 resolver
        // are still hijacked, not rejected. Starting from an empty list, k stops at 2 and the
        // order is sniff, hijack, IPv6 reject.
        std::size_t k = 0;
        while (k < rules.size() &&
               (text_is(rules[k], "action", "hijack-dns") || text_is(rules[k], "action", "sniff")))
            ++k;
        rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(k), ipv6_reject_rule());
    }

    add_quic_reject(route, direct);

    if (const auto key = first_unsupported_route_key(route))
        return std::unexpected(forbidden("路由里有这一版客户端还不支持的字段：" + *key));

    if (const auto inbounds = config.find("inbounds");
        inbounds != config.end() && inbounds->is_array()) {
        for (json& inbound : *inbounds)
            if (inbound.is_object()) inbound.erase("dns_address");
    }

    if (const auto key = first_key_outside(config, allowed_top_keys))
        return std::unexpected(forbidden("配置顶层有这一版客户端还不支持的字段：" + *key));

    return config;
}

}  // namespace zorl_cli::assemble
