// Helpers of the command bodies.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/connection/connection_state.hpp"
#include "src/connection/speed.hpp"
#include "src/connection/task_set.hpp"
#include "src/kernel/assemble.hpp"
#include "src/kernel/kernel_check.hpp"
#include "src/state/app_state.hpp"

namespace zorl_cli::commands {

// The assembly options of a short-lived kernel (configuration checks): tun mode, smart
// scope, no mixed port, a controller port drawn uniformly from 15000 to 24999, a fresh
// 32-digit secret.
AssembleParams controller_params();

// The port draw of controller_params from 32-bit values of `next` (the thread's generator):
// x × 10000, drawn again while the low 32 bits are 4294960000 or more, 15000 + the high bits.
std::uint16_t draw_control_port(const std::function<std::uint32_t()>& next);

// Adds one delay-test worker to the set: it runs speed::test_worker and ends with its output.
// The delay test itself is measure_nodes (node_commands).
void spawn_test_worker(TaskSet<speed::WorkerOutput>& set, const http_client::Client& http,
                       std::string_view addr, std::string_view secret, std::string_view tag,
                       std::size_t index, const speed::Timing& timing = {});

}  // namespace zorl_cli::commands

namespace zorl_cli::kernel_check {

// check_config with the state's kernel and data folder and the options of
// commands::controller_params.
std::expected<CheckedConfig, AppError> check_config(const AppState& state, std::string_view text);

}  // namespace zorl_cli::kernel_check
