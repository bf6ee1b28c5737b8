// What the connection manager decides about a sing-box configuration: which outbounds are
// nodes, and which selector group switches between them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/profile.hpp"

namespace zorl_cli::connection {

// Whether an outbound of this type is a node: none of "dns", "block", "direct", "urltest"
// and "selector".
bool is_node_type(std::string_view type);

// The outbound as a node: its "tag" and "type" texts, unless the type is one of the
// non-node kinds ("dns", "block", "direct", "urltest", "selector") or either member is
// missing or not a string.
std::optional<NodeBrief> node_kind(const nlohmann::json& outbound);

// The tag of the configuration's node selector: the outbound named by `route.final` when it
// is a "selector", otherwise the first "selector" outbound (none when that one has no text
// tag), none when there is no selector or no `outbounds` array.
std::optional<std::string> selector_tag(const nlohmann::json& config);

}  // namespace zorl_cli::connection
