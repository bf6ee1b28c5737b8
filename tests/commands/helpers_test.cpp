#include "src/commands/helpers.hpp"
#include "src/commands/node_commands.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "tests/connection/rig.hpp"

namespace zorl_cli::commands {
namespace {

TEST(ControllerParams, PortDrawIsUniformOver15000To24999) {
    struct Case {
        std::deque<std::uint32_t> draws;
        std::uint16_t port;
        std::size_t used;
    };
    // The expected ports fit 15000 plus the high 32 bits of draw × 10000. For 2147483648 that
    // product is 5000 × 2^32, which gives 20000.
    const Case cases[] = {
        {{0u}, 15000, 1},
        {{0xFFFFFFFFu}, 24999, 1},
        {{2147483648u}, 20000, 1},
        {{429497u}, 15001, 1},
        // 429496 × 10000 has the low 32 bits 4294960000: drawn again.
        {{429496u, 429497u}, 15001, 2},
    };
    for (const auto& c : cases) {
        // A copy, because the lambda pops from it while c.draws is still needed for the failure
        // messages.
        std::deque<std::uint32_t> draws = c.draws;
        std::size_t used = 0;
        const auto port = draw_control_port([&] {
            ++used;
            const auto v = draws.front();
            draws.pop_front();
            return v;
        });
        EXPECT_EQ(port, c.port) << c.draws.front();
        EXPECT_EQ(used, c.used) << c.draws.front();
    }
    const AssembleParams p = controller_params();
    EXPECT_EQ(p.mode, ConnectMode::tun);
    EXPECT_EQ(p.scope, TrafficScope::smart);
    EXPECT_FALSE(p.mixed_port.has_value());
    EXPECT_GE(p.control_port, 15000);
    EXPECT_LE(p.control_port, 24999);
    EXPECT_EQ(p.secret.size(), 32u);
    EXPECT_EQ(p.secret.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The delay test's workers (spawn_test_worker) against the stand-in kernel's controller.
TEST(TestWorkers, OneResultPerNodeInNodeOrder) {
    zorl::test::Rig rig;
    // "unknown" is measured below but is not in this group. The slash in "x/y" must not split the
    // request path /proxies/<tag>/delay.
    rig.start_kernel(
        zorl::test::group_of({"slow", "fast", "gone", "mid", "x/y"}),
        {{"delays", {{"slow", 300}, {"fast", 20}, {"gone", "error"}, {"mid", 100}, {"x/y", 60}}}});
    speed::Timing timing;
    timing.retry_pause = std::chrono::milliseconds(20);
    const auto results =
        measure_nodes(rig.http(), rig.addr(), rig.secret(),
                      {"slow", "fast", "gone", "mid", "x/y", "unknown"}, {}, 4, timing);
    // Fatal on a mismatch, since the lines below index up to results[5].
    ASSERT_EQ(results.size(), 6u);
    EXPECT_EQ(results[0], (NodeDelay{"slow", 300, std::nullopt}));
    EXPECT_EQ(results[1], (NodeDelay{"fast", 20, std::nullopt}));
    EXPECT_EQ(results[2].tag, "gone");
    EXPECT_FALSE(results[2].delay_ms);
    EXPECT_TRUE(results[2].error->starts_with("测速失败（HTTP 503 Service Unavailable）："));
    EXPECT_EQ(results[3], (NodeDelay{"mid", 100, std::nullopt}));
    EXPECT_EQ(results[4], (NodeDelay{"x/y", 60, std::nullopt}));
    EXPECT_EQ(results[5], (NodeDelay{"unknown", std::nullopt, "节点还没生效"}));
    // The failing nodes were tried twice.
    EXPECT_EQ(rig.requests_to("/proxies/gone/delay").size(), 2u);
}

}  // namespace
}  // namespace zorl_cli::commands
