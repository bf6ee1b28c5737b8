// The connection flows: connect in both modes, disconnect and stop, and keeping the manager
// in line with the tunnel that the privileged service runs (the exit watch and take-over).
//
// Connect and disconnect block: they hold the manager's operation lock across the kernel
// start, the ready wait and the node check, and belong on a task of the runtime. The watch
// never waits for the operation lock; it only tries it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/connection/connection.hpp"
#include "src/core/error.hpp"
#include "src/profiles/profile.hpp"

namespace zorl_cli::connection {

// ------------------------------------------------------------ connect

// Takes the profile from idle or failed to connected, after stopping another profile's
// connection or whatever an earlier connection left running. Errors that leave the state as
// it was: SHUTTING_DOWN, BUSY, and the recorded error of that stop. Every other error has
// been recorded as the `failed` state first (a worker that ended abnormally is recorded as
// INTERNAL, after whatever it may have started has been stopped). A connect cancelled while
// it stops what ran before or waits for its kernel returns the idle snapshot, unless its
// kernel or tunnel could not be stopped again: then the stop's error is recorded and
// returned. A record left in TUN mode by a failure always has the tunnel stop sent first.
std::expected<ConnectionSnapshot, AppError> connect(ConnectionManager& m, const Profile& profile,
                                                    std::string_view config_text);

// The build checks before a kernel is started: the packaged kernel's digest, and the rule
// sets the mode can serve. System-proxy mode needs every rule set to be remote; TUN mode
// needs the packaged rules' digest when the configuration has any rule set.
std::expected<void, AppError> check_rule_sets_system_proxy(const ConnectionManager& m,
                                                           const nlohmann::json& config);
std::expected<void, AppError> check_rule_sets_tun(const ConnectionManager& m,
                                                  const nlohmann::json& config);

// ------------------------------------------------------------ disconnect and stop

// Cancels a connect that waits for its kernel, waits for the operation lock and stops the
// connection; the idle snapshot on success.
std::expected<ConnectionSnapshot, AppError> disconnect(ConnectionManager& m);

// Brings the connection down to idle, ending whatever of either mode still runs (the proxy
// kernel and lease, the proxy given back first; a tunnel); the caller holds the operation
// lock.
std::expected<void, AppError> stop(ConnectionManager& m);

// Gives the Windows proxy settings back from the lease, then stops the client's own kernel;
// the caller holds the operation lock.
std::expected<void, AppError> stop_system_proxy_mode(ConnectionManager& m);

// ------------------------------------------------------------ TUN exit watch and take-over

// The active profile as the watch needs it: its id and its stored configuration text.
struct ActiveProfile {
    std::string id;
    std::string config_text;
};

// Follows a TUN connection (refreshes its pid, notices that the tunnel has gone) or, while
// idle or failed, takes over a tunnel that the service still runs for this client.
// Blocking; does nothing while a connect, disconnect or node switch holds the operation lock.
void watch_tun_exit(ConnectionManager& m, const std::optional<ActiveProfile>& active);

// Records the running tunnel `pid` as connected when the state still equals `expected`.
void reconcile(ConnectionManager& m, std::uint32_t pid, const std::optional<ActiveProfile>& active,
               const ConnectionState& expected);

}  // namespace zorl_cli::connection
