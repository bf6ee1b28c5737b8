// A node's delay, measured by the kernel itself: the controller fetches a fixed test address
// through one outbound and reports how long that took.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "src/net/http_client.hpp"

namespace zorl_cli::speed {

// The test address: plain HTTP, answers an empty 204.
inline constexpr std::string_view kTestUrl = "http://cp.cloudflare.com/generate_204";
// The kernel's own limit for one test, in milliseconds, as sent in the query.
inline constexpr std::string_view kKernelTimeoutMs = "3000";

struct Timing {
    std::chrono::milliseconds request_limit{6000};  // whole request
    std::chrono::milliseconds retry_pause{1000};    // between the worker's two attempts
};

// The delay in milliseconds, or "控制口请求失败：{}", "节点还没生效",
// "测速失败（HTTP {}）：{}", "测速响应不是 JSON", "测速响应缺少 delay".
using ProbeOutcome = std::expected<std::uint64_t, std::string>;

// GET http://{addr}/proxies/{tag}/delay?timeout=3000&url=...; a stop ends the request at
// once ("控制口请求失败：" with the cancel).
ProbeOutcome probe_delay(const http_client::Client& http, std::string_view addr,
                         std::string_view secret, std::string_view tag, const Timing& timing = {},
                         std::stop_token stop = {});

// probe_delay, and once more after the pause when it failed; the first error is kept when
// both fail. A stop ends the worker at once: the request open then fails, and a stop during
// the pause, or before the second attempt, ends it with the first error.
ProbeOutcome test_worker(const http_client::Client& http, std::string_view addr,
                         std::string_view secret, std::string_view tag, std::stop_token stop = {},
                         const Timing& timing = {});

// What a worker of the delay test hands back.
struct WorkerOutput {
    std::size_t index = 0;
    std::string tag;
    ProbeOutcome outcome;
};

}  // namespace zorl_cli::speed
