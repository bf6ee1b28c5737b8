#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

#include "src/connection/connection.hpp"
#include "tests/connection/rig.hpp"
#include "tests/support/sync.hpp"

namespace zorl_cli {
namespace {

using namespace std::chrono;
using connection::traffic_between;
using connection::TrafficSample;
using zorl::test::Rig;

TEST(TrafficRates, FromTheDifferenceToThePreviousSample) {
    const auto t0 = steady_clock::time_point{} + hours(1);
    // The first sample: rates 0, the kernel's totals.
    EXPECT_EQ(traffic_between(std::nullopt, {t0, 1234, 5678}), (Traffic{0, 0, 1234, 5678}));
    struct Case {
        steady_clock::duration gap;
        std::uint64_t up0, up1, down0, down1;
        std::uint64_t up, down;
    };
    const Case cases[] = {
        {seconds(2), 0, 1'000'000, 10, 10, 500'000, 0},
        {milliseconds(10), 0, 1000, 0, 5, 20'000, 100},  // under 0.05 s counts as 0.05 s
        {milliseconds(3000), 900, 100, 0, 1, 0, 0},      // totals went down: 0; 1/3 rounds to 0
        {milliseconds(4000), 0, 2, 0, 6, 1, 2},          // 0.5 rounds away from zero, 1.5 to 2
        {milliseconds(50), 0, std::numeric_limits<std::uint64_t>::max(), 0, 0,
         std::numeric_limits<std::uint64_t>::max(), 0},  // too large: the largest value
    };
    for (const auto& c : cases) {
        const Traffic t =
            traffic_between(TrafficSample{t0, c.up0, c.down0}, {t0 + c.gap, c.up1, c.down1});
        EXPECT_EQ(t.up, c.up) << c.up1;
        EXPECT_EQ(t.down, c.down) << c.down1;
        EXPECT_EQ(t.up_total, c.up1);
        EXPECT_EQ(t.down_total, c.down1);
    }
}

class TrafficLog {
  public:
    TrafficHook hook() {
        return [this](const Traffic& t) {
            std::lock_guard lock(mutex_);
            seen_.push_back(t);
        };
    }
    std::vector<Traffic> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Traffic> seen_;
};

TEST(TrafficSampler, ReportsRatesFromTheKernelAndStops) {
    Rig rig;
    rig.start_kernel(zorl::test::group_of({"A"}),
                     {{"upload_rate", 100'000}, {"download_rate", 1'000'000}});
    TrafficLog log;
    rig.m().on_traffic(log.hook());
    rig.m().mark_connected(rig.addr(), rig.secret());
    ASSERT_TRUE(zorl::test::eventually([&] { return log.seen().size() >= 6; }));
    const auto seen = log.seen();
    EXPECT_EQ(seen[0].up, 0u);
    EXPECT_EQ(seen[0].down, 0u);
    EXPECT_GT(seen[0].up_total, 0u);
    std::vector<double> up, down;
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GE(seen[i].up_total, seen[i - 1].up_total);
        up.push_back(static_cast<double>(seen[i].up));
        down.push_back(static_cast<double>(seen[i].down));
    }
    // The scripted rates, give or take the timing of the rounds: a round that a busy machine
    // answers late reads high and the next one low, so the middle round is the one judged.
    const auto median = [](std::vector<double> v) {
        std::ranges::nth_element(v, v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2));
        return v[v.size() / 2];
    };
    EXPECT_NEAR(median(up), 100'000.0, 25'000.0);
    EXPECT_NEAR(median(down), 1'000'000.0, 250'000.0);
    // Another reader of /connections does not disturb the rates.
    for (int i = 0; i < 5; ++i)
        (void)connection::read_totals(rig.http(), rig.addr(), rig.secret(), seconds(2));

    // After a failure (or any reset) no sample reaches the hook any more.
    (void)rig.m().fail("连接", "NODE_UNREACHABLE", "m", "", "");
    const auto count = log.seen().size();
    std::this_thread::sleep_for(milliseconds(700));
    EXPECT_EQ(log.seen().size(), count);
    EXPECT_FALSE(rig.m().sampler_running());
}

TEST(TrafficSampler, SkipsFailedRoundsAndPollsWithoutAHook) {
    Rig rig;
    rig.start_kernel(zorl::test::group_of({"A"}), {{"upload_rate", 1000}});
    TrafficLog log;
    rig.m().on_traffic(log.hook());
    // A wrong secret: every round is a 401 and is skipped.
    rig.m().mark_connected(rig.addr(), "wrong");
    ASSERT_TRUE(zorl::test::eventually(
        [&] { return rig.requests_to("/connections").size() >= 2; }));
    EXPECT_TRUE(log.seen().empty());
    rig.m().stop_sampler();

    // No traffic hook: it still polls and reports nothing.
    rig.m().on_traffic(nullptr);
    const auto before = rig.requests_to("/connections").size();
    rig.m().mark_connected(rig.addr(), rig.secret());
    ASSERT_TRUE(zorl::test::eventually(
        [&] { return rig.requests_to("/connections").size() >= before + 2; }));
    EXPECT_TRUE(log.seen().empty());
    rig.m().reset_to_idle();
    EXPECT_FALSE(rig.m().sampler_running());
}

}  // namespace
}  // namespace zorl_cli
