// Configuration assembly: from a profile's stored sing-box configuration to the document the
// kernel runs, with one inbound for the connect mode, our controller and log settings, and
// the traffic-scope selector. Pure functions on JSON values; a caller that no longer needs its
// document hands it over (std::move) and saves a copy of it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/error.hpp"
#include "src/profiles/profile.hpp"
#include "src/kernel/route_scope.hpp"

namespace zorl_cli {

struct AssembleParams {
    // The controller secret (empty for a TUN connect).
    std::string secret;
    // Port of the local mixed inbound; required in system-proxy mode.
    std::optional<std::uint16_t> mixed_port;
    // Port of the controller on 127.0.0.1 (0 for a TUN connect).
    std::uint16_t control_port = 0;
    ConnectMode mode = ConnectMode::tun;
    TrafficScope scope = TrafficScope::smart;
};

struct AssembledConfig {
    // The configuration's nodes in outbound order; never empty.
    std::vector<NodeBrief> nodes;
    RouteSelector route_selector;
    // The document the kernel is given.
    nlohmann::json config;
};

namespace assemble {

// The sections every configuration the client runs carries: the log at warn with
// timestamps, the controller on 127.0.0.1 with its secret, and a mixed inbound on 127.0.0.1.
nlohmann::json log_section();
nlohmann::json controller_section(std::uint16_t control_port, std::string_view secret);
nlohmann::json mixed_inbound(std::string_view tag, std::uint16_t port);

// The stored configuration text as a JSON object.
std::expected<nlohmann::json, AppError> parse_config(std::string_view text);

// Every outbound named by `route.final`, a route rule or a DNS server's detour exists, and a
// configuration without nodes carries no DNS section.
std::expected<void, AppError> validate_refs(const nlohmann::json& config);

// The configuration for the kernel, made from `config` (taken by value: move a document
// that is not needed afterwards; one passed as an lvalue is copied and stays unchanged).
std::expected<AssembledConfig, AppError> build_config(nlohmann::json config,
                                                      const AssembleParams& params);

// The nodes of the configuration's `outbounds` (empty when there is no such list).
std::vector<NodeBrief> node_list(const nlohmann::json& config);

// The node a stored configuration starts on: the node selector's default or first node
// member, else `route.final` when it is a node, else the first node.
std::optional<std::string> default_node(const nlohmann::json& config);

}  // namespace assemble
}  // namespace zorl_cli
