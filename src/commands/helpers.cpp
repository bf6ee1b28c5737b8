/*
 * Prepares the options of a short-lived configuration check and starts delay-test workers. The
 * check_config overload at the end takes kernel and folder from the state and fresh options from
 * controller_params, whose port comes from draw_control_port.
 */
#include "src/commands/helpers.hpp"

#include <algorithm>
#include <random>

#include "base/hex.hpp"
#include "base/random.hpp"

namespace zorl_cli::commands {

std::uint16_t draw_control_port(const std::function<std::uint32_t()>& next) {
    // Dropping the top 7296 low values (2^32 mod 10000) leaves each port exactly 429496 accepted
    // inputs, so none is favoured. Example: 2147483648 × 10000 has high bits 5000 and low bits 0,
    // giving port 20000.
    std::uint64_t product = 0;
    do {
        product = static_cast<std::uint64_t>(next()) * 10000u;
    } while (static_cast<std::uint32_t>(product) >= 4294960000u);
    return static_cast<std::uint16_t>(15000u + (product >> 32));
}

AssembleParams controller_params() {
    // One generator per thread, seeded once, so concurrent checks draw without a lock.
    thread_local std::mt19937 generator(zorl::base::random_u32());
    AssembleParams params;
    params.mode = ConnectMode::tun;
    params.scope = TrafficScope::smart;
    params.control_port = draw_control_port([] { return static_cast<std::uint32_t>(generator()); });
    params.secret = zorl::base::hex::random(32);
    return params;
}

void spawn_test_worker(TaskSet<speed::WorkerOutput>& set, const http_client::Client& http,
                       std::string_view addr, std::string_view secret, std::string_view tag,
                       std::size_t index, const speed::Timing& timing) {
    // The views are copied into strings because the worker can outlive the caller's buffers.
    set.spawn([http, addr = std::string(addr), secret = std::string(secret), tag = std::string(tag),
               index, timing](std::stop_token stop) {
        auto outcome = speed::test_worker(http, addr, secret, tag, stop, timing);
        return speed::WorkerOutput{index, tag, std::move(outcome)};
    });
}

}  // namespace zorl_cli::commands

namespace zorl_cli::kernel_check {

std::expected<CheckedConfig, AppError> check_config(const AppState& state, std::string_view text) {
    return check_config(state.kernel_path, state.data_dir, text, commands::controller_params());
}

}  // namespace zorl_cli::kernel_check
