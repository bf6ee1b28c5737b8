// The identity record: the product constants of the helper library (pipe, service,
// folder and adapter names, digests of the staged runtime), installed once per process.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zorl_tun {

// The same record in the client and the service; every program builds it from the
// constants of its build and installs it as its very first step.
struct Identity {
    std::string app_id;
    std::string team_id;
    std::string helper_id;
    std::string version;
    std::string app_dir_name;
    std::string user_dir_name;
    std::string loopback_address;
    std::string pipe_name;
    std::string service_name;
    std::string service_display_name;
    std::string program_dir_name;
    std::string launchd_label;
    std::string launchd_plist;
    std::string mac_support_dir;
    std::string tun_inet4_address;
    std::string tun_inet4_range;
    std::string adapter_name;
    std::string singbox_sha256;
    std::string rules_sha256;
    std::string wintun_sha256;
    // Three optional texts that no program of this product sets.
    std::optional<std::string> reserved_1;
    std::optional<std::string> reserved_2;
    std::optional<std::string> reserved_3;

    bool operator==(const Identity&) const = default;
};

enum class IdentityError {
    // A record is already installed; the new one was dropped.
    already_installed,
};

// Stores the record for the rest of the process. Safe from any thread: of concurrent
// calls exactly one succeeds, the others get already_installed and change nothing.
std::expected<void, IdentityError> install(Identity record);

namespace identity {

// The installed record, or null when none is installed yet. Never fails.
const Identity* get();

// The installed record. Precondition: a record is installed; otherwise the process
// stops with a failed assertion (a programming error, never handled by callers).
const Identity& require();

// Fields read by the programs. Same precondition as require().
std::string_view app_dir_name();
std::string_view pipe_name();
std::string_view service_name();
std::string_view program_dir_name();
std::string_view adapter_name();
std::string_view singbox_sha256();
std::string_view rules_sha256();
std::string_view wintun_sha256();

}  // namespace identity

}  // namespace zorl_tun
