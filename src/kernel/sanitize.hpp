// TUN sanitising: adapts an assembled configuration to what the Windows TUN service takes.
// Sections the service does not take are removed, DNS resolution is limited to IPv4, DNS
// traffic is sniffed and hijacked, IPv6 destinations are rejected, QUIC is rejected when
// unmatched traffic does not go direct, rule sets are reduced to their tags (the service
// supplies their rules), and every top-level or route key this version does not know is
// refused.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/kernel/assemble.hpp"
#include "src/core/error.hpp"

namespace zorl_cli::assemble {

// The sanitised configuration document of a TUN-mode assembly. Takes the whole result and
// keeps only its document (nodes and selector tags are released on every outcome).
// Errors (reason always empty): CONFIG_INVALID for a document that is not an object, a
// `route` or `dns` that is missing or not an object, a rule set without a text tag, rules
// that are not a list; CONFIG_FORBIDDEN for an unknown key of `route` or of the top level.
std::expected<nlohmann::json, AppError> sanitize(AssembledConfig assembled);

// Appends the QUIC reject rule to `route.rules` when `route.final` is a text other than
// `direct`, the direct outbound's tag (any text when there is none), the rules are a list and none
// of them rejects QUIC yet. Never fails.
void add_quic_reject(nlohmann::json& route, const std::optional<std::string>& direct);

// The first key of `route` (in the document's order) other than rules, final, rule_set,
// auto_detect_interface and default_domain_resolver; none when there is none.
std::optional<std::string> first_unsupported_route_key(const nlohmann::json& route);

}  // namespace zorl_cli::assemble
