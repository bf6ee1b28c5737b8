// The start-up tasks that set-up spawns and forgets: the re-check of profiles whose kernel
// check could not be made, and the start-up connect (leftovers of an earlier run, the
// take-over of a tunnel the service still runs, the automatic connect).
#pragma once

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

}  // namespace zorl_cli::startup
