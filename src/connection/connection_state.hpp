// What the connection manager reports: the connection state, the snapshot that commands
// return and the state hook receives, the traffic and delay records, and the closed set of
// connection error codes with the translation of the helper's error codes into them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "zorl-tun/error.hpp"

namespace zorl_cli {

// The state of the client's one connection. Only the fields of the current kind are used;
// the others stay at their defaults, so plain member-wise equality is the equality of the
// compare-and-set steps (same kind, every field of it equal byte for byte).
struct ConnectionState {
    enum class Kind { idle, connecting, connected, disconnecting, failed };

    Kind kind = Kind::idle;
    std::string config_id;            // connecting, connected
    std::uint32_t pid = 0;            // connected
    std::string since;                // connected (may be empty)
    std::optional<std::string> node;  // connected
    std::string code;                 // failed
    std::string message;              // failed
    std::string reason;               // failed
    std::string hint;                 // failed

    static ConnectionState idle() { return {}; }
    static ConnectionState connecting(std::string config_id);
    static ConnectionState connected(std::string config_id, std::uint32_t pid, std::string since,
                                     std::optional<std::string> node);
    static ConnectionState disconnecting();
    static ConnectionState failed(std::string code, std::string message, std::string reason,
                                  std::string hint);

    bool is(Kind k) const { return kind == k; }
    bool operator==(const ConnectionState&) const = default;
};

// "idle", "connecting", "connected", "disconnecting", "failed".
std::string_view state_name(ConnectionState::Kind kind);

struct ConnectionSnapshot {
    ConnectionState state;
    std::optional<std::uint64_t> uptime_seconds;
    std::optional<std::string> selected_node;
    std::optional<std::string> proxy_endpoint;

    // The state's keys inline, then "uptime_seconds", "selected_node", "proxy_endpoint".
    nlohmann::ordered_json to_json() const;
    bool operator==(const ConnectionSnapshot&) const = default;
};

// One sample of the traffic sampler: rates in bytes per second, totals in bytes.
struct Traffic {
    std::uint64_t up = 0;
    std::uint64_t down = 0;
    std::uint64_t up_total = 0;
    std::uint64_t down_total = 0;

    nlohmann::ordered_json to_json() const;
    bool operator==(const Traffic&) const = default;
};

// One node's delay test: the delay, or the reason it failed.
struct NodeDelay {
    std::string tag;
    std::optional<std::uint64_t> delay_ms;
    std::optional<std::string> error;

    nlohmann::ordered_json to_json() const;
    bool operator==(const NodeDelay&) const = default;
};

namespace connection {

// The 27 connection error codes, in the order of their texts.
inline constexpr std::array<std::string_view, 27> kErrorCodes{
    "BAD_REQUEST",           "CONFIG_TOO_LARGE",     "CONFIG_INVALID",
    "CONFIG_FORBIDDEN",      "RULE_SET_MISSING",     "RUNTIME_MISSING",
    "TUN_START_FAILED",      "TUN_DENIED",           "HELPER_MISSING",
    "HELPER_INSTALL_FAILED", "HELPER_UNAVAILABLE",   "TUN_EXITED",
    "READY_TIMEOUT",         "NOT_RUNNING",          "NO_SELECTOR",
    "NODE_UNREACHABLE",      "SWITCH_FAILED",        "BUSY",
    "PROXY_START_FAILED",    "PROXY_SET_FAILED",     "PROXY_RESTORE_FAILED",
    "PROXY_STOP_FAILED",     "PROXY_CONFLICT",       "PORT_UNAVAILABLE",
    "UNSUPPORTED",           "RULE_SET_UNSUPPORTED", "TUN_ERROR",
};

// The member equal to `code` byte for byte, or "TUN_ERROR". The result lives as long as
// the program.
std::string_view code_name(std::string_view code);

std::string_view tun_code(zorl_tun::TunErrorCode code);
std::string_view tun_reason(zorl_tun::TunErrorCode code);
std::string_view tun_hint(zorl_tun::TunErrorCode code);

// The snapshot's uptime: for a connected state, the seconds since `connected_at` when set,
// else since the state's `since` (RFC 3339; a blank for the "T" accepted; a future time
// gives 0; empty or unreadable gives none); none in every other state.
std::optional<std::uint64_t> uptime_seconds(
    const ConnectionState& state, std::optional<std::chrono::steady_clock::time_point> connected_at,
    std::chrono::steady_clock::time_point now, zorl::base::SystemTime wall_now);

// The snapshot as a command reply body (its JSON text), or the writer's error text.
std::expected<std::string, std::string> to_reply(ConnectionSnapshot snapshot);

}  // namespace connection
}  // namespace zorl_cli
