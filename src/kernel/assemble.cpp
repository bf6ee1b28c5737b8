/*
 * Turns a stored sing-box configuration into the document the kernel runs. The text is parsed to
 * an object, its references to outbounds are checked, and the assembly step then swaps in its own
 * inbound, controller and log sections before the route selector is installed. Assembly repeats
 * the reference check itself, so it can be called on a document that was only parsed. Choosing the
 * starting node is separate: it reads the stored document and changes nothing.
 */
#include "src/kernel/assemble.hpp"

#include <algorithm>
#include <array>

#include "base/json_reader.hpp"
#include "base/json_value.hpp"
#include "src/kernel/outbounds.hpp"
#include "src/net/url.hpp"
#include "zorl-tun/identity.hpp"

namespace zorl_cli::assemble {
namespace {

using zorl::base::json::list_member;
using zorl::base::json::member;
using zorl::base::json::text_is;
using zorl::base::json::text_member;

// Two kinds of advice for the same error code: the first is for text that cannot be used as a
// configuration, the second for one that parses but names an outbound it does not contain.
constexpr const char* kReimportHint = "重新导入一份 sing-box 配置。";
constexpr const char* kInconsistentHint = "这份配置在服务端就已经不一致，联系支持或重新导出。";

// Prefixes kept out of the tunnel. The address part of each is checked as an IPv6 address
// before it is added, so of this table only the six IPv6 prefixes are ever added; the IPv4
// ones stay listed but are skipped (none of them holds the tunnel's own addresses).
constexpr std::array<std::string_view, 15> kDefaultExclusions{
    "10.0.0.0/8",    "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8",        "169.254.0.0/16",
    "100.64.0.0/10", "198.18.0.0/15", "224.0.0.0/4",    "255.255.255.255/32", "fc00::/7",
    "fe80::/10",     "ff00::/8",      "::1/128",        "64:ff9b::/96",       "2002::/16",
};

AppError config_invalid(std::string message, const char* hint) {
    return AppError::make(codes::config_invalid, std::move(message)).with_hint(hint);
}

// Builds the TUN inbound on top of the first "tun" entry in the configuration, so fields not set
// below keep their stored values. The fields that are set below override whatever was stored; only
// the tag is kept when present.
nlohmann::json tun_inbound(const nlohmann::json& config) {
    nlohmann::json inbound;
    bool found = false;
    if (const nlohmann::json* inbounds = list_member(config, "inbounds")) {
        for (const auto& candidate : *inbounds) {
            if (text_is(candidate, "type", "tun")) {
                inbound = candidate;
                found = true;
                break;
            }
        }
    }
    if (!found) inbound = nlohmann::json{{"type", "tun"}, {"tag", "tun-in"}};

    inbound["type"] = "tun";
    if (!inbound.contains("tag")) inbound["tag"] = "tun-in";
    inbound["interface_name"] = std::string(zorl_tun::identity::adapter_name());
    inbound["address"] = nlohmann::json::array({"198.20.0.1/16", "fdfe:7663:6c69::1/64"});
    inbound["stack"] = "gvisor";
    inbound["mtu"] = 9000u;
    inbound["auto_route"] = true;
    inbound["dns_mode"] = "hijack";
    inbound["dns_address"] = nlohmann::json::array({"198.20.0.2"});
    inbound["strict_route"] = true;

    // Stored exclusions come first and are kept. A single string becomes a one-element list, and a
    // value of any other type is dropped.
    nlohmann::json excluded = nlohmann::json::array();
    if (const auto it = inbound.find("route_exclude_address"); it != inbound.end()) {
        if (it->is_array()) {
            excluded = *it;
        } else if (it->is_string()) {
            excluded.push_back(*it);
        }
    }
    for (std::string_view prefix : kDefaultExclusions) {
        const std::string_view address = prefix.substr(0, prefix.find('/'));
        if (!url::is_ipv6_address(address)) continue;
        bool present = false;
        for (const auto& item : excluded) {
            // Duplicates are found by exact text, so a stored "FE80::/10" does not count as
            // "fe80::/10" and both end up in the list.
            present = present || (item.is_string() && item.get_ref<const std::string&>() == prefix);
        }
        if (!present) excluded.push_back(std::string(prefix));
    }
    inbound["route_exclude_address"] = std::move(excluded);
    return inbound;
}

}  // namespace

nlohmann::json log_section() { return nlohmann::json{{"level", "warn"}, {"timestamp", true}}; }

nlohmann::json controller_section(std::uint16_t control_port, std::string_view secret) {
    return nlohmann::json{{"clash_api",
                           {{"external_controller", "127.0.0.1:" + std::to_string(control_port)},
                            {"secret", std::string(secret)}}}};
}

nlohmann::json mixed_inbound(std::string_view tag, std::uint16_t port) {
    return nlohmann::json{{"type", "mixed"},
                          {"tag", std::string(tag)},
                          {"listen", "127.0.0.1"},
                          {"listen_port", port}};
}

std::expected<nlohmann::json, AppError> parse_config(std::string_view text) {
    auto value = zorl::base::json::parse(text);
    if (!value) {
        return std::unexpected(
            config_invalid("配置不是合法 JSON：" + value.error().text(), kReimportHint));
    }
    // Valid JSON such as [] or 42 is refused here, so the later steps can look up and assign
    // members by name.
    if (!value->is_object()) {
        return std::unexpected(config_invalid("配置必须是一个 JSON 对象", kReimportHint));
    }
    return std::move(*value);
}

// Stops at the first broken reference. Absent references are passed over, and a known tag may
// belong to any outbound, groups included, not just to a node.
std::expected<void, AppError> validate_refs(const nlohmann::json& config) {
    const nlohmann::json* outbounds = list_member(config, "outbounds");
    if (outbounds == nullptr) {
        return std::unexpected(config_invalid("配置里没有 outbounds", kReimportHint));
    }
    const std::vector<std::string> tags = store::outbound_tags(*outbounds);
    const auto known = [&](const std::string& tag) {
        return std::ranges::find(tags, tag) != tags.end();
    };

    if (const nlohmann::json* route = member(config, "route")) {
        if (const std::string* final_tag = text_member(*route, "final");
            final_tag && !known(*final_tag)) {
            return std::unexpected(
                config_invalid("route.final 指向了不存在的出站：" + *final_tag, kInconsistentHint));
        }
        if (const nlohmann::json* rules = list_member(*route, "rules")) {
            for (const auto& rule : *rules) {
                const std::string* target = text_member(rule, "outbound");
                if (target != nullptr && !known(*target)) {
                    return std::unexpected(config_invalid(
                        "route.rules 指向了不存在的出站：" + *target, kInconsistentHint));
                }
            }
        }
    }
    const nlohmann::json* dns = member(config, "dns");
    if (dns != nullptr) {
        if (const nlohmann::json* servers = list_member(*dns, "servers")) {
            for (const auto& server : *servers) {
                const std::string* detour = text_member(server, "detour");
                if (detour != nullptr && !known(*detour)) {
                    return std::unexpected(config_invalid(
                        "DNS 的 detour 指向了不存在的出站：" + *detour, kInconsistentHint));
                }
            }
        }
        // A configuration without nodes passes when it has no DNS section. That case is left to
        // the callers: build_config answers no_nodes, and check_config returns early without a
        // candidate.
        if (store::nodes_of(*outbounds).empty()) {
            return std::unexpected(config_invalid("没有可用节点，但配置里带了 DNS",
                                                  "回主客户端确认账户下还有可用服务器。"));
        }
    }
    return {};
}

std::expected<AssembledConfig, AppError> build_config(nlohmann::json config,
                                                      const AssembleParams& params) {
    if (auto valid = validate_refs(config); !valid) return std::unexpected(valid.error());

    // Must run before the document is changed or moved. The at() cannot throw for a missing key,
    // since validate_refs has already found the outbounds list.
    std::vector<NodeBrief> nodes = store::nodes_of(config.at("outbounds"));
    if (nodes.empty()) {
        return std::unexpected(AppError::make(codes::no_nodes, "这套配置里没有可用节点")
                                   .with_hint("回主客户端确认账户下还有可用服务器，然后刷新。"));
    }

    nlohmann::json inbound;
    if (params.mode == ConnectMode::system_proxy) {
        if (!params.mixed_port) {
            return std::unexpected(
                AppError::make(codes::internal, "system proxy 模式缺少 mixed 端口")
                    .with_hint("重试一次。"));
        }
        inbound = mixed_inbound("mixed-in", *params.mixed_port);
    } else {
        inbound = tun_inbound(config);
    }

    // The inbound above was taken from the document first; the document is now ours to change.
    nlohmann::json doc = std::move(config);
    // Replaces the whole list, so stored inbounds do not reach the kernel, except for the fields
    // tun_inbound took over from one of them.
    doc["inbounds"] = nlohmann::json::array({std::move(inbound)});
    // Also a full replacement: other settings stored under "experimental" are lost.
    doc["experimental"] = controller_section(params.control_port, params.secret);
    doc["log"] = log_section();
    if (!doc.contains("route")) doc["route"] = nlohmann::json::object();
    // With the TUN routes in place, the kernel's own connections have to leave through the
    // physical interface and not loop back into the tunnel. The object test matters because
    // indexing an array or a string by key would throw.
    if (params.mode == ConnectMode::tun && doc["route"].is_object()) {
        doc["route"]["auto_detect_interface"] = true;
    }

    // Has to come before doc is moved into the result, and after the sections above are in place.
    RouteSelector route_selector = install_route_selector(doc, params.scope);
    return AssembledConfig{.nodes = std::move(nodes),
                           .route_selector = std::move(route_selector),
                           .config = std::move(doc)};
}

std::vector<NodeBrief> node_list(const nlohmann::json& config) {
    const nlohmann::json* outbounds = list_member(config, "outbounds");
    if (outbounds == nullptr) return {};
    return store::nodes_of(*outbounds);
}

// Tries each source in turn and accepts a name only if it is a node. With a selector whose default
// is the urltest group "auto" and whose members are "auto" and "hk-1", the default is refused and
// the member scan returns "hk-1".
std::optional<std::string> default_node(const nlohmann::json& config) {
    const std::vector<NodeBrief> nodes = node_list(config);
    if (nodes.empty()) return std::nullopt;
    // Returns a pointer into nodes, valid only while that vector lives; the callers below copy the
    // text out.
    const auto node_named = [&](const nlohmann::json& value) -> const std::string* {
        if (!value.is_string()) return nullptr;
        for (const auto& node : nodes) {
            if (node.tag == value.get_ref<const std::string&>()) return &node.tag;
        }
        return nullptr;
    };

    if (const auto selector = connection::selector_tag(config)) {
        // The dereference holds because selector_tag returns a tag only when the outbounds list
        // exists.
        for (const auto& outbound : *list_member(config, "outbounds")) {
            const std::string* tag = text_member(outbound, "tag");
            if (tag == nullptr || *tag != *selector) continue;
            if (const nlohmann::json* def = member(outbound, "default")) {
                if (const std::string* node = node_named(*def)) return *node;
            }
            if (const nlohmann::json* members = list_member(outbound, "outbounds")) {
                for (const auto& m : *members) {
                    if (const std::string* node = node_named(m)) return *node;
                }
            }
            // Only the first outbound with the selector's tag is looked at; if it yields no node,
            // the search goes on with route.final.
            break;
        }
    }
    if (const nlohmann::json* route = member(config, "route")) {
        if (const nlohmann::json* final_tag = member(*route, "final")) {
            if (const std::string* node = node_named(*final_tag)) return *node;
        }
    }
    return nodes.front().tag;
}

}  // namespace zorl_cli::assemble
