// The outbound rules of a sing-box configuration that assembly, the store's node counts and
// the connection manager share: which outbounds are nodes, and which selector group switches
// between them. They keep the names the connection manager and the store give them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/profiles/profile.hpp"

namespace zorl_cli::connection {

// Whether an outbound of this type is a node: none of "dns", "block", "direct", "urltest"
// and "selector".
bool is_node_type(std::string_view type);

// The outbound as a node: its "tag" and "type" texts, unless the type is one of the
// non-node kinds ("dns", "block", "direct", "urltest", "selector") or either member is
// missing or not a string.
std::optional<NodeBrief> node_kind(const nlohmann::json& outbound);

// The tag of the configuration's node selector: `route.final` when the first outbound with
// that tag is a "selector", otherwise the first "selector" outbound (none when that one has no text
// tag), none when there is no selector or no `outbounds` array.
std::optional<std::string> selector_tag(const nlohmann::json& config);

}  // namespace zorl_cli::connection

namespace zorl_cli::store {

// The nodes among `outbounds`, in their order (see connection::node_kind).
std::vector<NodeBrief> nodes_of(const nlohmann::json& outbounds);

// The "tag" texts of `outbounds`, in order; outbounds whose tag is not a string are passed
// over.
std::vector<std::string> outbound_tags(const nlohmann::json& outbounds);

}  // namespace zorl_cli::store
