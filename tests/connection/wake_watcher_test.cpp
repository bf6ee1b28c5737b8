/*
 * Feeds a wake watcher scripted clock values and checks how it repairs a connection after the
 * machine has slept. A test stores a profile, starts a scripted kernel and runs wake::watch over a
 * list of ticks; the watcher then acts through the callbacks of its wake::Context, and the test
 * reads the log lines, counters and events left behind. Two clocks are faked apart: Ticks paces
 * the watcher itself, while the sleep in ConnectionOptions paces the checks that follow a wake.
 * The fixture's connect and disconnect merely record the call and set the manager's state; the
 * last test puts the real flows in their place.
 */
#include "src/connection/wake_watcher.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "tests/connection/connect_rig.hpp"
#include "tests/connection/rig.hpp"
#include "tests/connection/watch_ticks.hpp"
#include "tests/support/log_capture.hpp"

namespace zorl_cli {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Kind = ConnectionState::Kind;

// Keeps the emitted events in order and reports success for each. The lock is needed because the
// watcher emits on its own thread while the test owns the object.
class Sink : public EventSink {
  public:
    std::expected<void, std::string> emit(std::string_view event,
                                          const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), payload);
        return {};
    }
    // Returns a copy made under the lock, so the caller can go through it without holding the
    // mutex.
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

// Wake checks 20 ms apart; every pause the checks take is recorded.
struct Pauses {
    // Guards seen, which is filled on the watcher's thread. It does not cover on_pause, so set
    // that hook before the watcher starts.
    std::mutex mutex;
    std::vector<ConnectionOptions::Duration> seen;
    // Called with the number of pauses so far, counting the current one: the first pause passes 1.
    std::function<void(std::size_t)> on_pause;
};

// The sleep callback shares ownership of the record, so the record lives as long as any copy of
// these options.
ConnectionOptions wake_options(const std::shared_ptr<Pauses>& pauses) {
    ConnectionOptions o = zorl::test::fast_options();
    // Three checks but two recorded pauses: the reconnect test expects just {20ms, 20ms}, so the
    // leading zero must not go through sleep.
    o.wake_check_delays = {0ms, 20ms, 20ms};
    o.sleep = [pauses](ConnectionOptions::Duration d, std::stop_token s) {
        std::size_t n = 0;
        {
            std::lock_guard lock(pauses->mutex);
            pauses->seen.push_back(d);
            n = pauses->seen.size();
        }
        // Runs after the lock is released and before the real sleep. A hook may therefore call
        // into the manager without holding this mutex, and its effect is in place when the next
        // check begins.
        if (pauses->on_pause) pauses->on_pause(n);
        return zorl::base::sleep_for(d, std::move(s));
    };
    return o;
}

class WakeWatcher : public ::testing::Test {
  protected:
    // Reads pauses while building rig, which works because pauses is declared first and members
    // are initialised in declaration order.
    WakeWatcher() : rig(wake_options(pauses)) {
        auto opened = ProfileStore::open(rig.dir().path() / L"data");
        EXPECT_TRUE(opened);
        profiles.emplace(std::move(*opened));
    }

    // Profile "p1" with these nodes behind the selector "proxy".
    void store_profile(const std::vector<std::string>& nodes) {
        Profile p;
        p.id = "p1";
        p.name = "一";
        p.source = FileSource{"profiles/p1/profile.json", "x.json"};
        ASSERT_TRUE(store::write_config(*profiles, "p1",
                                        json{{"outbounds", zorl::test::group_of(nodes)}}.dump()));
        ASSERT_TRUE(store::put(*profiles, p));
    }

    // The clock callbacks hold a reference to ticks, and the others use the fixture, so both must
    // outlive the watcher that gets this context.
    wake::Context context(zorl::test::Ticks& ticks) {
        wake::Context ctx;
        ctx.manager = rig.manager();
        ctx.profiles = profiles;
        ctx.app = &sink;
        ctx.quitting = [this] { return quitting.load(); };
        ctx.disconnect = [this]() -> wake::ConnectResult {
            ++disconnects;
            rig.m().reset_to_idle();
            return rig.m().snapshot();
        };
        ctx.connect = [this](const std::string& id) -> wake::ConnectResult {
            // Taken because this runs on the watcher's thread. The tests read connects without it,
            // but after run() has joined that thread.
            std::lock_guard lock(mutex);
            connects.push_back(id);
            // Moves the manager straight to connected with a placeholder process id of 1; no
            // kernel is started here.
            rig.m().set_state(ConnectionState::connected(id, 1, "", std::nullopt));
            return rig.m().snapshot();
        };
        ctx.wall_clock = [&ticks] { return ticks.wall(); };
        ctx.sleep = [&ticks](auto d, std::stop_token s) { return ticks.sleep(d, std::move(s)); };
        return ctx;
    }

    // Runs the watcher over the scripted ticks until they are used up.
    void run(const std::vector<int>& wall_seconds) {
        // Declared before the thread, so it is destroyed after the thread has been joined. With
        // {0, 100} the clock starts at 0, the first sleep moves it to 100, and the second blocks
        // until the stop request.
        zorl::test::Ticks ticks(wall_seconds);
        const wake::Context ctx = context(ticks);
        std::jthread watcher([&](std::stop_token stop) { wake::watch(ctx, stop); });
        // True once the watcher has asked for a tick past the script. On a timeout the early
        // return still stops and joins the thread, through the jthread destructor.
        ASSERT_TRUE(ticks.wait_used_up());
        watcher.request_stop();
    }

    // Until the kernel's controller refuses connections.
    void wait_refused() {
        const auto port = static_cast<std::uint16_t>(std::stoi(rig.addr().substr(10)));
        // The kernel closes its controller some time after its start, so this polls every 50 ms
        // for up to 20 s. The probe after the loop decides the result.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (zorl::test::loopback_connects(port) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        ASSERT_FALSE(zorl::test::loopback_connects(port));
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& r : logs.records_of(wake::kLogTarget)) out.push_back(r.message);
        return out;
    }

    // Must stay above rig, whose options are built from it.
    std::shared_ptr<Pauses> pauses = std::make_shared<Pauses>();
    zorl::test::Rig rig;
    std::optional<ProfileStore> profiles;
    Sink sink;
    std::atomic<bool> quitting{false};
    std::atomic<int> disconnects{0};
    std::mutex mutex;
    std::vector<std::string> connects;
    zorl::test::LogCapture logs;
};

TEST_F(WakeWatcher, AWakeIsSixtyWholeWallClockSecondsBetweenTwoTicks) {
    const auto t = [](int s) { return zorl::base::SystemTime{} + std::chrono::seconds(s); };
    EXPECT_FALSE(wake::is_wake(t(100), t(159)));
    EXPECT_TRUE(wake::is_wake(t(100), t(160)));
    // A gap of 59.999 s is still no wake: the fraction is not rounded up.
    EXPECT_FALSE(wake::is_wake(t(100), t(159) + 999ms));
    EXPECT_FALSE(wake::is_wake(t(200), t(100)));  // the clock was set back

    store_profile({"a", "b"});
    rig.start_kernel(zorl::test::group_of({"a", "b"}));
    // Ticks 5 s apart, then a jump of 59 s (no wake), of 60 s (a wake), the clock set back,
    // and a handling that is followed at once by another one.
    run({0, 5, 64, 124, 30, 35, 100, 165});
    // The gaps are 5, 59, 60, -94, 5, 65 and 65 s, so three of them reach 60. The last two are
    // neighbours, which shows that one handled wake does not hide the next.
    const auto started = std::ranges::count(lines(), std::string("唤醒探活：开始"));
    EXPECT_EQ(started, 3);
    EXPECT_EQ(std::ranges::count(lines(), std::string("唤醒探活：节点正常")), 3);
    EXPECT_TRUE(rig.m().snapshot().state.is(Kind::connected));
    EXPECT_TRUE(sink.events().empty());
    // The fixture shortens the delays, so the default values are checked here separately.
    EXPECT_EQ(ConnectionOptions{}.wake_check_delays,
              (std::vector<ConnectionOptions::Duration>{0s, 4s, 10s}));
}

TEST_F(WakeWatcher, AWakeWhileNotConnectedDoesNothing) {
    store_profile({"a"});
    for (const auto& state :
         {ConnectionState::idle(), ConnectionState::connecting("p1"),
          ConnectionState::disconnecting(), ConnectionState::failed("X", "m", "r", "h")}) {
        // Writes the state straight into the record, so no kernel is needed to reach it.
        rig.m().with_record([&](ConnectionRecord& r) { r.state = state; });
        run({0, 100});
    }
    // The log capture spans the whole loop, so one look at the end covers all four states.
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(sink.events().empty());
    EXPECT_EQ(disconnects, 0);
}

TEST_F(WakeWatcher, AWakeWhileQuittingEndsTheWatcher) {
    store_profile({"a"});
    rig.start_kernel(zorl::test::group_of({"a"}));
    quitting = true;
    zorl::test::Ticks ticks({0, 5, 100, 105, 110});
    const wake::Context ctx = context(ticks);
    // Runs on the test's own thread and without a stop token, so quitting is what has to end it.
    wake::watch(ctx);  // returns by itself
    // The clock starts at 0 and the watcher takes 5 and 100, leaving 105 and 110. Passing the tick
    // at 5 shows that quitting is acted on at the wake, not at an ordinary tick.
    EXPECT_EQ(ticks.left(), 2u);
    EXPECT_TRUE(lines().empty());
}

TEST_F(WakeWatcher, AKernelThatNoLongerAnswersIsReconnected) {
    store_profile({"a", "b"});
    rig.start_kernel(zorl::test::group_of({"a", "b"}),
                     {{"controller_failure", "stop"}, {"controller_failure_after_ms", 1500}});
    // Without this wait the first check could still reach the controller, which closes 1500 ms
    // later, and the wake would look healthy.
    wait_refused();
    run({0, 100});
    EXPECT_EQ(lines(), (std::vector<std::string>{"唤醒探活：开始", "唤醒探活：内核已退出，尝试重连",
                                                 "唤醒探活：已重连"}));
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(connects, (std::vector<std::string>{"p1"}));
    // Three checks, paced by the manager's delays.
    std::lock_guard lock(pauses->mutex);
    EXPECT_EQ(pauses->seen, (std::vector<ConnectionOptions::Duration>{20ms, 20ms}));
    EXPECT_TRUE(sink.events().empty());
}

TEST_F(WakeWatcher, ADeadNodeIsReplacedByTheFastestMemberOfTheProfile) {
    // "x" is in the kernel's group but not in the stored profile: never a candidate.
    store_profile({"a", "b", "c"});
    // Node a fails, b takes 80, c takes 30 and x takes 5. Picking by delay alone would give x;
    // limited to the profile's nodes, the choice is c.
    rig.start_kernel(zorl::test::group_of({"a", "b", "c", "x"}),
                     {{"delays", {{"a", "error"}, {"b", 80}, {"c", 30}, {"x", 5}}}});
    run({0, 100});
    EXPECT_EQ(lines(), (std::vector<std::string>{"唤醒探活：开始", "唤醒探活：已自动切换节点"}));
    const auto snap = rig.m().snapshot();
    EXPECT_TRUE(snap.state.is(Kind::connected));
    EXPECT_EQ(snap.state.node, "c");
    EXPECT_EQ(snap.selected_node, "c");
    // Node x is not even measured, so the candidates are narrowed before the delay requests go
    // out.
    EXPECT_EQ(rig.requests_to("/proxies/x/delay").size(), 0u);
    EXPECT_EQ(disconnects, 0);
    EXPECT_TRUE(sink.events().empty());
}

TEST_F(WakeWatcher, NoAnsweringNodeDisconnectsAndTellsThePage) {
    store_profile({"a"});
    rig.start_kernel(zorl::test::group_of({"a"}), {{"delays", {{"a", "error"}}}});
    run({0, 100});
    EXPECT_EQ(lines(), (std::vector<std::string>{"唤醒探活：开始",
                                                 "唤醒探活：所有节点都不可用，断开以恢复网络"}));
    EXPECT_EQ(disconnects, 1);
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "action-error");
    // Compares the serialised text, so the order of the keys counts too, and the empty reason has
    // to be present.
    EXPECT_EQ(
        events[0].second.dump(),
        R"({"code":"WAKE_UNREACHABLE","message":"唤醒后所有节点都不可用，已断开","reason":"","hint":"检查网络或换个节点后再连接。"})");
}

TEST_F(WakeWatcher, FailuresOfTheRepairAreSentAsTheyAre) {
    store_profile({"a"});
    rig.start_kernel(zorl::test::group_of({"a"}),
                     {{"controller_failure", "stop"}, {"controller_failure_after_ms", 1500}});
    wait_refused();
    zorl::test::Ticks ticks({0, 100});
    wake::Context ctx = context(ticks);
    // Replaces the fixture's connect with one that fails, to show that its error reaches the page
    // under its own code.
    ctx.connect = [](const std::string&) -> wake::ConnectResult {
        return std::unexpected(AppError::make("NOT_FOUND", "这套配置已经不存在了"));
    };
    {
        // The inner block joins the watcher before the events are read.
        std::jthread watcher([&](std::stop_token stop) { wake::watch(ctx, stop); });
        ASSERT_TRUE(ticks.wait_used_up());
    }
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second["code"], "NOT_FOUND");
    EXPECT_EQ(std::ranges::count(lines(), std::string("唤醒探活：已重连")), 0);
}

TEST_F(WakeWatcher, AUserDisconnectDuringTheChecksIsLeftAlone) {
    store_profile({"a", "b"});
    rig.start_kernel(zorl::test::group_of({"a", "b"}),
                     {{"controller_failure", "stop"}, {"controller_failure_after_ms", 1500}});
    wait_refused();
    // The user's disconnect lands during the pause before the second check.
    pauses->on_pause = [this](std::size_t n) {
        // With the state idle at the second check, the watcher must drop the repair: a reconnect
        // would undo what the user just asked for.
        if (n == 1) rig.m().reset_to_idle();
    };
    run({0, 100});
    EXPECT_EQ(lines(), (std::vector<std::string>{"唤醒探活：开始"}));
    EXPECT_EQ(disconnects, 0);
    EXPECT_TRUE(connects.empty());
    EXPECT_TRUE(sink.events().empty());
}

TEST_F(WakeWatcher, ProfileNodeTags) {
    EXPECT_TRUE(wake::profile_node_tags(*profiles, "").empty());  // nothing active
    // Storing this first profile also makes it the active one, as the lookup with an empty id
    // below relies on.
    store_profile({"a", "b"});
    EXPECT_EQ(wake::profile_node_tags(*profiles, "p1"), (std::vector<std::string>{"a", "b"}));
    // An empty id: the active profile.
    EXPECT_EQ(wake::profile_node_tags(*profiles, ""), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(wake::profile_node_tags(*profiles, "p2").empty());
    // Valid JSON of the wrong shape, first an array at the top and then an object as outbounds,
    // gives an empty list and not an error.
    ASSERT_TRUE(store::write_config(*profiles, "p1", "[1,2]"));
    EXPECT_TRUE(wake::profile_node_tags(*profiles, "p1").empty());
    ASSERT_TRUE(store::write_config(*profiles, "p1", R"({"outbounds":{}})"));
    EXPECT_TRUE(wake::profile_node_tags(*profiles, "p1").empty());

    ConnectionState s = ConnectionState::connected("p1", 1, "", std::nullopt);
    EXPECT_TRUE(wake::is_connected_to(s, "p1"));
    // Ids are compared with case, and being on the way to a profile does not count as connected to
    // it.
    EXPECT_FALSE(wake::is_connected_to(s, "P1"));
    EXPECT_FALSE(wake::is_connected_to(ConnectionState::connecting("p1"), "p1"));
}

// The repair end to end: a system-proxy connection whose kernel died while the machine
// slept is disconnected (the lease given back) and connected again with a new kernel.
TEST(WakeRepair, ADeadKernelIsReconnectedThroughTheRealFlows) {
    zorl::test::LogCapture logs;
    zorl::test::ConnectRig rig;
    const std::string config = zorl::test::profile_config({"a", "b"});
    auto first = connection::connect(rig.m(), zorl::test::sp_profile("p1"), config);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(first->state.is(Kind::connected));
    // Saved now because the reconnect overwrites last_pid.
    const std::uint32_t old_pid = rig.runtime().last_pid;
    {
        // Two rights are asked for: one to terminate the process, the other to wait on its handle.
        zorl::base::Handle h(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, old_pid));
        ASSERT_TRUE(h.valid());
        ASSERT_TRUE(::TerminateProcess(h.get(), 1));
        // TerminateProcess returns before the process is gone, so the wait makes sure the kernel
        // is dead when the watcher looks.
        ASSERT_EQ(::WaitForSingleObject(h.get(), 10000), WAIT_OBJECT_0);
    }

    auto opened = ProfileStore::open(rig.dir().path() / L"data");
    ASSERT_TRUE(opened);
    Sink sink;
    zorl::test::Ticks ticks({0, 100});
    wake::Context ctx;
    // A pointer that owns nothing: the rig keeps the manager, and the context, declared later, is
    // destroyed first.
    ctx.manager = std::shared_ptr<ConnectionManager>(std::shared_ptr<void>{}, &rig.m());
    ctx.profiles = std::move(*opened);
    ctx.app = &sink;
    ctx.quitting = [] { return false; };
    ctx.disconnect = [&] { return connection::disconnect(rig.m()); };
    ctx.connect = [&](const std::string& id) {
        return connection::connect(rig.m(), zorl::test::sp_profile(id), config);
    };
    ctx.wall_clock = [&] { return ticks.wall(); };
    ctx.sleep = [&](auto d, std::stop_token s) { return ticks.sleep(d, std::move(s)); };
    {
        std::jthread watcher([&](std::stop_token stop) { wake::watch(ctx, stop); });
        ASSERT_TRUE(ticks.wait_used_up());
    }
    std::vector<std::string> lines;
    for (const auto& r : logs.records_of(wake::kLogTarget)) lines.push_back(r.message);
    EXPECT_EQ(lines, (std::vector<std::string>{"唤醒探活：开始", "唤醒探活：内核已退出，尝试重连",
                                               "唤醒探活：已重连"}));
    const auto snap = rig.m().snapshot();
    EXPECT_TRUE(snap.state.is(Kind::connected));
    EXPECT_EQ(snap.state.config_id, "p1");
    // A different process id proves that a new kernel was started and the old record not just
    // kept.
    EXPECT_NE(rig.runtime().last_pid.load(), old_pid);
    EXPECT_TRUE(zorl::test::process_running(rig.runtime().last_pid));
    EXPECT_TRUE(rig.lease_held());
    EXPECT_EQ(rig.kinds().back(), Kind::connected);
    EXPECT_TRUE(sink.events().empty());
}

}  // namespace
}  // namespace zorl_cli
