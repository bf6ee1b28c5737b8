// The health watcher: every 5 s while a connection is being made or is up, for a minute
// after a failure and for the first minute after start, it keeps the connection manager in
// line with the privileged service (a tunnel whose kernel exited is noticed, a tunnel the
// service kept running is taken over).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "base/task.hpp"
#include "src/connection/connect.hpp"
#include "src/connection/connection.hpp"
#include "src/profiles/store.hpp"

namespace zorl_cli {

namespace connection {

// The grace time after a failure and after the manager's creation.
inline constexpr std::chrono::seconds kHealthGrace{60};

// Whether a check is due now: while connecting or connected; within 60 whole seconds of the
// last failure; otherwise within 60 whole seconds of the manager's creation (the manager's
// monotonic clock).
bool health_due(const ConnectionManager& m);

}  // namespace connection

namespace health {

// The active profile's id and stored configuration text, or none on any failure.
using ActiveConfig = std::optional<connection::ActiveProfile>;
ActiveConfig active_profile_config(const ProfileStore& profiles);

// The check of one tick: connection::watch_tun_exit with the active profile.
using Check = std::function<void(ConnectionManager&, const ActiveConfig&)>;

struct Context {
    std::shared_ptr<ConnectionManager> manager;
    // The profile store of AppState (always set by the set-up).
    std::optional<ProfileStore> profiles;
    // AppState.quitting.
    std::function<bool()> quitting;
    Check check = [](ConnectionManager& m, const ActiveConfig& active) {
        connection::watch_tun_exit(m, active);
    };

    std::chrono::steady_clock::duration period = std::chrono::seconds(5);
    std::function<std::chrono::steady_clock::time_point()> clock = [] {
        return std::chrono::steady_clock::now();
    };
    // Waits for the given time; false when stopped first.
    std::function<bool(std::chrono::steady_clock::duration, std::stop_token)> sleep =
        [](std::chrono::steady_clock::duration d, std::stop_token s) {
            return zorl::base::sleep_for(d, std::move(s));
        };
};

// One tick's work (steps 4 to 7): nothing unless a check is due; the check runs on a
// blocking thread and is waited for; its abnormal end is ignored.
void tick(const Context& ctx);

// The task body: the first tick is consumed without a check; ends at a tick that sees the
// quitting flag, or when stopped.
void watch(const Context& ctx, std::stop_token stop = {});

}  // namespace health
}  // namespace zorl_cli
