// The wake watcher: notices that the machine resumed from sleep (two ticks of a 5 s timer
// 60 s or more apart in wall-clock time) and checks the connection: it keeps a working
// node, switches to another node of the same profile when the current one is dead,
// reconnects when the kernel is gone, and disconnects when no node answers.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "src/connection/connection.hpp"
#include "src/core/error.hpp"
#include "src/core/events.hpp"
#include "src/profiles/store.hpp"

namespace zorl_cli {

namespace connection {

// The outcome of the checks after a wake.
struct WakeCheck {
    enum class Kind { healthy, switched, kernel_exited, all_unreachable };
    Kind kind = Kind::healthy;
    std::optional<std::string> tag;  // switched: the new node

    bool operator==(const WakeCheck&) const = default;
};

// Up to three checks of the controller and the current node, paced by the manager's wake
// check delays; then, when the controller answered, a fail-over to the fastest answering
// candidate of the profile's nodes. Stops only between steps; a stop gives `healthy`.
WakeCheck wake_check(ConnectionManager& m, const std::string& selector_tag,
                     const std::vector<std::string>& profile_tags, std::stop_token stop = {});

}  // namespace connection

namespace wake {

inline constexpr std::string_view kLogTarget = "zorl_cli_lib::wake";

using ConnectResult = std::expected<ConnectionSnapshot, AppError>;

// What the watcher works with. The operations above the connection layer (the connect of a
// profile, the event sink) come in from the set-up; the clocks and the pause can be
// replaced by tests.
struct Context {
    std::shared_ptr<ConnectionManager> manager;
    // The profile store of AppState (always set by the set-up).
    std::optional<ProfileStore> profiles;
    EventSink* app = nullptr;
    // AppState.quitting.
    std::function<bool()> quitting;
    // connection::disconnect of the manager.
    std::function<ConnectResult()> disconnect;
    // connect_profile with the id, or commands::connect_active for an empty id.
    std::function<ConnectResult(const std::string& id)> connect;

    std::chrono::steady_clock::duration period = std::chrono::seconds(5);
    zorl::base::WallClock wall_clock = zorl::base::system_now;
    std::function<std::chrono::steady_clock::time_point()> clock = [] {
        return std::chrono::steady_clock::now();
    };
    // Waits for the given time; false when stopped first.
    std::function<bool(std::chrono::steady_clock::duration, std::stop_token)> sleep =
        [](std::chrono::steady_clock::duration d, std::stop_token s) {
            return zorl::base::sleep_for(d, std::move(s));
        };
};

// Whole seconds from `before` to `after` are 60 or more; a clock that went back is no wake.
bool is_wake(zorl::base::SystemTime before, zorl::base::SystemTime after);

// The manager's state is `connected` and its config_id equals `id` byte for byte.
bool is_connected_to(const ConnectionState& state, std::string_view id);

// The node tags of the profile's stored configuration (the active profile for an empty id),
// in order; empty on any failure.
std::vector<std::string> profile_node_tags(const ProfileStore& profiles, std::string_view id);

// One handling of a wake (steps 4 to 8): nothing unless the state is `connected`.
void handle_wake(const Context& ctx, std::stop_token stop = {});

// The task body: runs until a wake is seen while the client quits, or until stopped.
void watch(const Context& ctx, std::stop_token stop = {});

}  // namespace wake
}  // namespace zorl_cli
