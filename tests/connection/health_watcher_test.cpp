/*
 * Drives the background health watcher through scripted ticks instead of real waiting and records
 * when it checks and with which profile. The first fixture replaces the watcher's sleep and check
 * and the manager's clock, so that every tick moves the clock, may change the state and only then
 * lets the watcher decide. The second fixture leaves the check in place and runs it against a TUN
 * session, to see the manager follow a tunnel that appeared or died without it. In both, the first
 * tick passes without a check.
 */
#include "src/connection/health_watcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/connection/tun_rig.hpp"
#include "tests/connection/watch_ticks.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl_cli {
namespace {

using namespace std::chrono_literals;
using Kind = ConnectionState::Kind;

// A manager on a monotonic clock that the test moves (seconds since an arbitrary origin).
class HealthWatcher : public ::testing::Test {
  protected:
    HealthWatcher() {
        ConnectionOptions o;
        // The clock is read on the watcher's thread as well as the test's, which is why now_s is
        // atomic.
        o.clock = [this] { return origin + std::chrono::seconds(now_s.load()); };
        manager = std::make_shared<ConnectionManager>(nullptr, *http_client::build(), nullptr,
                                                      nullptr, nullptr, o);
        auto opened = ProfileStore::open(dir.path() / L"data");
        EXPECT_TRUE(opened);
        profiles.emplace(std::move(*opened));
    }

    // Writes the state straight into the record. DueTable sets the time of the failure separately,
    // with set_failed_at.
    void set_state(ConnectionState s) {
        manager->with_record([&](ConnectionRecord& r) { r.state = std::move(s); });
    }

    // Runs the watcher over ticks at these seconds (after `base_s`); the manager's clock
    // follows the ticks. `on_tick` runs at each tick before the watcher looks.
    struct Seen {
        int checks = 0;
        std::vector<health::ActiveConfig> active;
        std::vector<int> at;
    };
    // Runs health::watch on a thread of its own until the ticks are used up or the watcher returns
    // by itself, then joins it and hands back what the check saw. With base_s = 1000, a tick of 15
    // is seen as second 1015.
    Seen run(const std::vector<int>& tick_seconds, std::function<void(int)> on_tick = {}) {
        zorl::test::Ticks ticks(tick_seconds);
        now_s = base_s + ticks.now();
        Seen seen;
        std::mutex mutex;
        health::Context ctx;
        ctx.manager = manager;
        ctx.profiles = profiles;
        ctx.quitting = [this] { return quitting.load(); };
        ctx.check = [&](ConnectionManager&, const health::ActiveConfig& active) {
            std::lock_guard lock(mutex);
            ++seen.checks;
            seen.active.push_back(active);
            seen.at.push_back(now_s.load());
            // Thrown after the call has been recorded, so a failing check still counts in seen.
            if (throw_in_check) throw std::runtime_error("boom");
        };
        // The order matters: the clock moves first, then on_tick runs, then the watcher decides. A
        // state set in on_tick at second 1015 therefore already applies to the check at 1015. Once
        // the ticks have run out, on_tick is not called.
        ctx.sleep = [&](auto d, std::stop_token s) {
            const bool more = ticks.sleep(d, std::move(s));
            now_s = base_s + ticks.now();
            if (more && on_tick) on_tick(now_s.load());
            return more;
        };
        done = false;
        std::jthread watcher([&](std::stop_token stop) {
            health::watch(ctx, stop);
            done = true;
        });
        // Real time, unlike the manager's clock: it bounds the polling if the ticks are never used
        // up.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done && !ticks.used_up() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        watcher.request_stop();
        // Joining comes before reading seen, because a last check may still be running, and before
        // the locals that the lambdas hold by reference go away.
        watcher.join();
        std::lock_guard lock(mutex);
        return seen;
    }

    std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
    std::atomic<int> now_s{0};
    // A plain int is enough, since tests set it before run() starts the thread.
    int base_s = 0;
    // Declared before the store, so the folder outlives it: members are destroyed in reverse
    // order.
    zorl::test::TempDir dir;
    std::shared_ptr<ConnectionManager> manager;
    std::optional<ProfileStore> profiles;
    std::atomic<bool> quitting{false};
    std::atomic<bool> done{false};
    bool throw_in_check = false;
};

// Three things make a check due: an active state (connecting or connected), a manager younger than
// 60 s, or a failure less than 60 s old. Both limits exclude the 60th second: at 600, a failure at
// 541 is 59 s old and due, while one at 540 is not.
TEST_F(HealthWatcher, DueTable) {
    struct Case {
        ConnectionState state;
        int now;                       // seconds since the manager was created
        std::optional<int> failed_at;  // seconds since creation
        bool due;
    };
    const Case cases[] = {
        {ConnectionState::idle(), 0, std::nullopt, true},
        {ConnectionState::idle(), 59, std::nullopt, true},
        {ConnectionState::idle(), 60, std::nullopt, false},
        {ConnectionState::disconnecting(), 59, std::nullopt, true},
        {ConnectionState::disconnecting(), 61, std::nullopt, false},
        {ConnectionState::connecting("p"), 600, std::nullopt, true},
        {ConnectionState::connected("p", 1, "", std::nullopt), 600, std::nullopt, true},
        {ConnectionState::failed("X", "", "", ""), 600, 541, true},
        {ConnectionState::failed("X", "", "", ""), 600, 540, false},
        // A failure recorded earlier still counts while the state is idle again.
        {ConnectionState::idle(), 600, 580, true},
    };
    for (const auto& c : cases) {
        set_state(c.state);
        // Set for every case, also to nothing, because the cases share one manager and an earlier
        // failure would otherwise still count.
        manager->set_failed_at(c.failed_at
                                   ? std::optional(origin + std::chrono::seconds(*c.failed_at))
                                   : std::nullopt);
        now_s = c.now;
        EXPECT_EQ(connection::health_due(*manager), c.due)
            << state_name(c.state.kind) << " now=" << c.now;
    }
}

TEST_F(HealthWatcher, ChecksEveryTickDuringTheFirstMinuteOnly) {
    // Ticks every 5 s from the start: the first one is consumed without a check.
    std::vector<int> ticks;
    // These are 19 ticks. The one at 0 is consumed, those from 5 to 55 give 11 checks, and from 60
    // on an idle manager is no longer due.
    for (int s = 0; s <= 90; s += 5) ticks.push_back(s);
    const Seen seen = run(ticks);
    EXPECT_EQ(seen.at, (std::vector<int>{5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55}));
    // Idle with no active profile: the check gets none.
    for (const auto& a : seen.active) EXPECT_FALSE(a.has_value());
}

TEST_F(HealthWatcher, ConnectedChecksCarryNoProfileAndIdleOnesTheActiveOne) {
    Profile p;
    p.id = "p1";
    p.name = "一";
    p.source = FileSource{"profiles/p1/profile.json", "x.json"};
    ASSERT_TRUE(store::write_config(*profiles, "p1", R"({"outbounds":[]})"));
    ASSERT_TRUE(store::put(*profiles, p));
    // Past the first minute, only the state or a recent failure can make a check due.
    base_s = 1000;  // long after the start
    set_state(ConnectionState::connected("p1", 7, "", std::nullopt));
    // After the third check the connection fails; checks go on for 60 s after that.
    const Seen seen = run({0, 5, 10, 15, 20, 25, 80, 85, 90}, [this](int now) {
        if (now == 1015) manager->set_state(ConnectionState::failed("TUN_EXITED", "m", "", ""));
    });
    // At 1005 and 1010 the state is connected. It fails at 1015 before the watcher looks, so that
    // check already gets the active profile. 1020 and 1025 lie within 60 s of the failure, and
    // 1080 is 65 s after it.
    EXPECT_EQ(seen.at, (std::vector<int>{1005, 1010, 1015, 1020, 1025}));
    ASSERT_EQ(seen.active.size(), 5u);
    EXPECT_FALSE(seen.active[0].has_value());
    EXPECT_FALSE(seen.active[1].has_value());
    ASSERT_TRUE(seen.active[2].has_value());
    EXPECT_EQ(seen.active[2]->id, "p1");
    EXPECT_EQ(seen.active[2]->config_text, R"({"outbounds":[]})");
}

// The flag is set at second 10 before the watcher decides, so that tick brings no check although
// the connected state would be due.
TEST_F(HealthWatcher, QuittingEndsTheWatcherAtItsNextTick) {
    set_state(ConnectionState::connected("p1", 7, "", std::nullopt));
    const Seen seen = run({0, 5, 10, 15, 20}, [this](int now) {
        if (now == 10) quitting = true;
    });
    EXPECT_EQ(seen.at, (std::vector<int>{5}));
    EXPECT_TRUE(done);
}

// An exception that left the watcher's thread would end the whole process. Three checks for the
// ticks 5, 10 and 15 show that it is caught and that the watcher carries on.
TEST_F(HealthWatcher, AFailingCheckIsIgnored) {
    throw_in_check = true;
    set_state(ConnectionState::connected("p1", 7, "", std::nullopt));
    const Seen seen = run({0, 5, 10, 15});
    EXPECT_EQ(seen.checks, 3);
}

// The real check against a TUN session whose stand-in service runs the tunnel's kernel.
class HealthWithTunnel : public ::testing::Test {
  protected:
    HealthWithTunnel() {
        auto opened = ProfileStore::open(dir.path() / L"data");
        EXPECT_TRUE(opened);
        profiles.emplace(std::move(*opened));
    }
    // Two ticks: the first is consumed, the second checks.
    void run_two_ticks() {
        zorl::test::Ticks ticks({0, 5});
        health::Context ctx;
        // Points at the rig's manager without owning it: the empty owner means that nothing is
        // deleted when the context goes away, and the rig must outlive the watcher.
        ctx.manager = std::shared_ptr<ConnectionManager>(std::shared_ptr<void>{}, &rig.m());
        ctx.profiles = profiles;
        ctx.quitting = [] { return false; };
        ctx.sleep = [&](auto d, std::stop_token s) { return ticks.sleep(d, std::move(s)); };
        // Destroyed first on return, when it asks the watcher to stop and joins it. Callers
        // therefore look at the rig only after the watcher has ended, and ticks and ctx stay valid
        // until then.
        std::jthread watcher([&](std::stop_token stop) { health::watch(ctx, stop); });
        ASSERT_TRUE(ticks.wait_used_up());
    }

    zorl::test::TempDir dir;
    std::optional<ProfileStore> profiles;
    zorl::test::TunRig rig;
    const std::string config = zorl::test::tun_config({"a", "b"});
};

TEST_F(HealthWithTunnel, ATunnelKeptByTheServiceIsTakenOverAfterStart) {
    Profile p;
    p.id = "p1";
    p.name = "一";
    p.source = FileSource{"profiles/p1/profile.json", "x.json"};
    ASSERT_TRUE(store::write_config(*profiles, "p1", config));
    ASSERT_TRUE(store::put(*profiles, p));
    // Started on the backend directly, so the manager knows nothing of it. The check has to find
    // the running tunnel and take the id from the stored profile and the pid and start time from
    // the service.
    const auto started = rig.backend().start(config);
    ASSERT_TRUE(started);
    run_two_ticks();
    const auto snap = rig.m().snapshot();
    EXPECT_EQ(snap.state,
              ConnectionState::connected("p1", started->pid, started->since, std::nullopt));
    // The uptime is left out because it can grow between publishing and taking the snapshot.
    EXPECT_EQ(zorl::test::without_uptime(rig.recorder().seen().back()),
              zorl::test::without_uptime(snap));
}

TEST_F(HealthWithTunnel, AKernelThatDiedWhileConnectedEndsInIdle) {
    auto connected = connection::connect(rig.m(), zorl::test::tun_profile("p1"), config);
    ASSERT_TRUE(connected) << connected.error().message();
    // The record still says connected after this. The check has to notice the loss, and it ends in
    // idle, not in failed, both in the manager and in what was published last.
    rig.backend().kill_kernel();
    run_two_ticks();
    EXPECT_TRUE(rig.m().state().is(Kind::idle));
    EXPECT_TRUE(rig.recorder().seen().back().state.is(Kind::idle));
}

}  // namespace
}  // namespace zorl_cli
