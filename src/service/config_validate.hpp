// The gate between an unprivileged client and the LocalSystem kernel: the configuration a
// start request carries is admitted only in a narrow form. Keys and types outside the
// allow-list are refused (so no field can point the kernel's file reads or writes
// elsewhere), rule sets may only name the service's own rule files, log output is not
// redirected, and the controller is forced onto the service's loopback port and secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/service/server_error.hpp"

namespace zorl_service::protocol {

// Longest configuration text accepted, in bytes.
inline constexpr std::size_t max_config_len = 524'288;

// Rule-set tag -> the rules folder's file for it.
using RuleSetMap = std::map<std::string, std::filesystem::path>;

// The validated and rewritten configuration, or the refusal (config_too_large,
// config_invalid, config_forbidden, rule_set_missing, bad_request). Pure: reads no files.
std::expected<nlohmann::json, TunServerError> validate_config(std::string_view text,
                                                              const RuleSetMap& rule_sets,
                                                              std::uint16_t controller_port,
                                                              std::string_view controller_secret);

}  // namespace zorl_service::protocol
