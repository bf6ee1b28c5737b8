// The start-up tasks that set-up spawns and forgets: the re-check of profiles whose kernel
// check could not be made, and the start-up connect (leftovers of an earlier run, the
// take-over of a tunnel the service still runs, the automatic connect).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>

#include "src/core/events.hpp"
#include "src/kernel/kernel_check.hpp"
#include "src/state/app_state.hpp"

namespace zorl_cli::startup {

// How the re-check runs sing-box's check on a file; kernel_check::run_check with the state's
// kernel and data folder unless a test says otherwise.
using RunCheck = std::function<kernel_check::CheckOutcome(const std::filesystem::path&)>;

// Runs the kernel check again, one profile at a time under op_lock, for every profile whose
// kernel_check is "unavailable" and that has nodes; marks those the kernel accepts as
// "passed" and, when any changed, sends one "profiles-changed" (payload null) at the end.
void startup_recheck(EventSink& app, AppState& state, const RunCheck& check = {});

// What startup_connect does besides its own steps; the product's by default.
struct ConnectSteps {
    // Clears what an earlier system-proxy run left (the lease clean-up, then the leftover
    // kernel); run on a blocking thread. Default: the connection manager's lease holder and
    // proxy runtime.
    std::function<void(AppState&)> cleanup;
    // Connects the active profile as the connect command does; commands::connect_active.
    std::function<std::expected<ConnectionSnapshot, AppError>(AppState&)> connect_active;
    // Limits of the two controller requests of a take-over.
    std::chrono::milliseconds group_limit{3000};
    std::chrono::milliseconds listing_limit{1000};
};

// Takes over a tunnel that the service still runs while the manager is idle: the state
// becomes connected (tun mode, selector and route selector from the active profile), then
// the node in use is read from the tunnel's controller. Gives up without touching the state
// when the state changed meanwhile. True when it took a tunnel over.
bool take_over_tunnel(AppState& state, const ConnectSteps& steps = {});

// The start-up connect task: the leftovers of an earlier run, the take-over, then the
// automatic connect of the active profile when auto_connect is on.
void startup_connect(EventSink& app, AppState& state, const ConnectSteps& steps = {});

}  // namespace zorl_cli::startup
