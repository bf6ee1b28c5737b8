/*
 * Drives ConnectionManager through its public calls and checks what it stores, returns, logs and
 * publishes. Tests of the manager build their own Rig, put the record into a starting state with
 * with_record, make the call, then compare snapshot() or state() with the snapshots a Recorder
 * took from the state hook. with_record itself does not reach the hook, so the recorded counts
 * belong to the calls under test. Only tests that use start_kernel have a child process; the
 * tunnel tests work on the record and a hand-made notice alone.
 */
#include "src/connection/connection.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/connection/rig.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sync.hpp"

namespace zorl_cli {
namespace {

using zorl::test::Recorder;
using zorl::test::Rig;
using Kind = ConnectionState::Kind;

TEST(ConnectionManager, FreshManagerWithoutIdentity) {
    Rig rig;
    EXPECT_EQ(rig.m().expected_kernel_digest(), "");
    EXPECT_EQ(rig.m().expected_rules_digest(), "");
    EXPECT_EQ(rig.m().snapshot(), ConnectionSnapshot{});
    EXPECT_TRUE(rig.m().op_lock().try_acquire());
    // The rig's fast_options() leaves ready_timeout alone, so this reads the default. probe_pause
    // and sampler_interval are shortened there to 50 ms and 200 ms, which is why their defaults
    // are read from a fresh ConnectionOptions.
    EXPECT_EQ(rig.m().options().ready_timeout, std::chrono::seconds(30));
    EXPECT_EQ(ConnectionOptions{}.probe_pause, std::chrono::milliseconds(1500));
    EXPECT_EQ(ConnectionOptions{}.sampler_interval, std::chrono::seconds(2));
}

TEST(ConnectionManager, FailRecordsFoldsAndKeepsTheRecord) {
    zorl::test::LogCapture logs;
    Rig rig;
    Recorder rec;
    rig.m().on_state_change(rec.hook());
    // Starts from the middle of a disconnect with a port on record. The hook is already installed,
    // yet this write adds nothing to it, so the single snapshot counted below is the one fail()
    // published.
    rig.m().with_record([](ConnectionRecord& r) {
        r.mode = ConnectMode::system_proxy;
        r.proxy_port = 17890;
        r.state = ConnectionState::disconnecting();
    });
    const AppError err =
        rig.m().fail("断开", "PROXY_STOP_FAILED", "代理内核没能停下：x", "", "重试断开。");
    // fail() both stores the failure and returns it as an AppError, so a caller can pass on the
    // same code and hint that the state now shows.
    EXPECT_EQ(err.code(), "PROXY_STOP_FAILED");
    EXPECT_EQ(err.hint(), "重试断开。");
    const auto snap = rig.m().snapshot();
    EXPECT_EQ(snap.state, ConnectionState::failed("PROXY_STOP_FAILED", "代理内核没能停下：x", "",
                                                  "重试断开。"));
    EXPECT_EQ(snap.proxy_endpoint, "127.0.0.1:17890");  // kept until the record is cleared
    EXPECT_TRUE(rig.m().failed_at().has_value());
    ASSERT_EQ(rec.seen().size(), 1u);
    EXPECT_EQ(rec.seen()[0], snap);
    // The log line joins the operation's name to the code, 断开 + 失败 code=PROXY_STOP_FAILED. The
    // message text stays out of it.
    const auto lines = logs.records_of("zorl_cli_lib::connection");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "断开失败 code=PROXY_STOP_FAILED");
    EXPECT_EQ(lines[0].level, zorl::base::log::Level::warn);

    // A code outside the 27 is recorded and returned as TUN_ERROR, the texts unchanged.
    const AppError folded = rig.m().fail("连接", "NO_NODES", "没有节点", "r", "h");
    EXPECT_EQ(folded.code(), "TUN_ERROR");
    EXPECT_EQ(folded.message(), "没有节点");
    EXPECT_EQ(rig.m().state().code, "TUN_ERROR");

    // An abnormal end is INTERNAL, never a state that stays connecting.
    const AppError abnormal = rig.m().fail_abnormal("连接", "连接线程异常：boom");
    EXPECT_EQ(abnormal.code(), "INTERNAL");
    // fail_abnormal takes no detail or hint, so the last two fields of the failed state are empty.
    EXPECT_EQ(rig.m().state(), ConnectionState::failed("INTERNAL", "连接线程异常：boom", "", ""));

    // clear_failed, then reset_to_idle: the record's connection fields go, the node stays.
    rig.m().set_selected_node("hk");
    rig.m().clear_failed();
    const auto idle = rig.m().snapshot();
    EXPECT_EQ(idle.state, ConnectionState::idle());
    EXPECT_EQ(idle.proxy_endpoint, std::nullopt);
    EXPECT_EQ(idle.selected_node, "hk");
    EXPECT_FALSE(rig.m().failed_at().has_value());
    // The state is idle by now, so a second clear_failed must leave this count as it is.
    // Publishing again would tell the hook of a change that did not happen.
    const auto before = rec.seen().size();
    rig.m().clear_failed();  // not failed: nothing
    EXPECT_EQ(rec.seen().size(), before);
}

TEST(ConnectionManager, SelectedNodeOperationsAndTheirPublishing) {
    Rig rig;
    Recorder rec;
    rig.m().on_state_change(rec.hook());
    rig.m().set_selected_node("a");
    rig.m().set_selected_node("a");  // unchanged: no publish
    EXPECT_EQ(rec.seen().size(), 1u);
    rig.m().remember_node("a");  // publishes whether it changed or not
    EXPECT_EQ(rec.seen().size(), 2u);

    rig.m().set_state(ConnectionState::connecting("p"));
    rig.m().record_node("b");
    // While connecting, record_node changes the selected node only; the state carries no node to
    // update.
    EXPECT_EQ(rig.m().state(), ConnectionState::connecting("p"));
    EXPECT_EQ(rig.m().selected_node(), "b");

    rig.m().set_state(ConnectionState::connected("p", 7, "", "b"));
    rig.m().record_node("c");
    // Once connected, the node is held twice, in the state and as the selected node. record_node
    // must move both from b to c, or the two would disagree in one snapshot.
    EXPECT_EQ(rig.m().state().node, "c");
    EXPECT_EQ(rec.seen().back().selected_node, "c");

    // A second hook replaces the first.
    Recorder second;
    rig.m().on_state_change(second.hook());
    const auto first_count = rec.seen().size();
    // publish() calls the hook although nothing changed, which shows which hook is installed
    // without touching the record.
    rig.m().publish();
    EXPECT_EQ(rec.seen().size(), first_count);
    EXPECT_EQ(second.seen().size(), 1u);
}

// Racing publishers: whatever the interleaving, the last snapshot the hook received shows the
// state that was written last.
TEST(ConnectionManager, RacingPublishersNeverEndStale) {
    Rig rig;
    Recorder rec;
    // The yield widens the gap between taking a snapshot and storing it. If one thread's delivery
    // could overtake another's, an older snapshot would land last and the comparison below would
    // catch it.
    rig.m().on_state_change([&rec, hook = rec.hook()](const ConnectionSnapshot& s) {
        std::this_thread::yield();
        hook(s);
    });
    for (int round = 0; round < 20; ++round) {
        std::vector<std::thread> threads;
        // t is copied into the thread because the loop goes on changing it. round can be captured
        // by reference, since the threads are joined before it advances.
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                // The names do not repeat, for example n3-2-9 for round 3, thread 2, step 9, so no
                // call is dropped as unchanged: 40 publications a round.
                for (int i = 0; i < 10; ++i)
                    rig.m().set_selected_node("n" + std::to_string(round) + "-" +
                                              std::to_string(t) + "-" + std::to_string(i));
            });
        // The comparison needs all writers finished; otherwise the state could move between
        // reading the recorder and taking the snapshot.
        for (auto& th : threads) th.join();
        ASSERT_EQ(rec.seen().back(), rig.m().snapshot()) << round;
    }
}

TEST(ConnectionManager, ControllerInSystemProxyModeNeedsARunningChild) {
    Rig rig;
    // The mode alone is not enough: with system_proxy on record but no child running, there is no
    // address to give out.
    rig.m().with_record([](ConnectionRecord& r) { r.mode = ConnectMode::system_proxy; });
    EXPECT_EQ(rig.m().controller(), std::nullopt);  // none started
    rig.start_kernel(zorl::test::group_of({"A"}));
    const auto endpoint = rig.m().controller();
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->addr, rig.addr());
    EXPECT_EQ(endpoint->secret, rig.secret());
    EXPECT_FALSE(rig.m().is_tun_mode());
}

TEST(ConnectionManager, ShutdownStopsTheChildAndEndsIdleWithoutPublishing) {
    Rig rig;
    rig.start_kernel(zorl::test::group_of({"A"}));
    // start_kernel recorded system_proxy. Clearing the mode checks that shutdown stops a running
    // child even when the record no longer says that one is in use.
    rig.m().with_record([](ConnectionRecord& r) { r.mode.reset(); });  // mode none, child runs
    Recorder rec;
    // Installed before mark_connected, so the empty list at the end covers that call as well as
    // shutdown.
    rig.m().on_state_change(rec.hook());
    rig.m().mark_connected(rig.addr(), rig.secret());
    rig.m().shutdown();
    EXPECT_EQ(rig.m().state(), ConnectionState::idle());
    EXPECT_TRUE(rig.m().quitting_flag());
    EXPECT_TRUE(rig.m().cancel_flag());
    EXPECT_FALSE(rig.m().sampler_running());
    EXPECT_EQ(rig.m().controller(), std::nullopt);
    EXPECT_FALSE(zorl::test::loopback_connects(
        static_cast<std::uint16_t>(std::stoi(rig.addr().substr(10)))));
    EXPECT_TRUE(rec.seen().empty());
}

TEST(ConfigurationReaders, NodeTags) {
    // Text that is not JSON, a top-level array and outbounds of the wrong type give an empty list
    // instead of an exception.
    EXPECT_TRUE(connection::node_tags("not json").empty());
    EXPECT_TRUE(connection::node_tags("[]").empty());
    EXPECT_TRUE(connection::node_tags(R"({"outbounds":{}})").empty());
    // The selector and direct entries are left out; the two shadowsocks tags come back in
    // configuration order.
    EXPECT_EQ(connection::node_tags(R"({"outbounds":[
        {"type":"selector","tag":"proxy","outbounds":["a","b"]},{"type":"direct","tag":"direct"},
        {"type":"shadowsocks","tag":"a"},{"type":"shadowsocks","tag":"b"}]})"),
              (std::vector<std::string>{"a", "b"}));
    const std::string secret = connection::controller_secret();
    // The secret is 32 lowercase hexadecimal digits, the length of 16 bytes written out.
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace zorl_cli

namespace zorl_cli {
namespace {

TEST(TunnelExit, OnlyAConnectedTunnelGoesBackToIdle) {
    zorl::test::LogCapture logs;
    Rig rig;
    Recorder rec;
    rig.m().on_state_change(rec.hook());
    // The third field marks an expected end; false means that the tunnel went away by itself. The
    // 42 matches the process id in the connected state below.
    const zorl_tun::TunExitNotice notice{1, 42, false, "runtime_exited"};
    const auto connect_tun = [&] {
        rig.m().with_record([](ConnectionRecord& r) {
            r.mode = ConnectMode::tun;
            r.selector_tag = "proxy";
            r.state = ConnectionState::connected("p", 42, "2026-01-01T00:00:00Z", "A");
        });
    };
    // A connect or disconnect holds the operation lock: the notice is theirs.
    connect_tun();
    {
        // The permit is held by this same thread, so on_tunnel_exit has to give up when the lock
        // is taken. Waiting for it would hang here. The inner scope returns the permit before the
        // later notices.
        auto permit = rig.m().op_lock().acquire();
        rig.m().on_tunnel_exit(notice);
    }
    EXPECT_TRUE(rig.m().state().is(Kind::connected));
    // An expected end, or a system-proxy connection: nothing.
    rig.m().on_tunnel_exit({1, 42, true, "runtime_exited"});
    rig.m().with_record([](ConnectionRecord& r) { r.mode = ConnectMode::system_proxy; });
    // The same unexpected notice as before; only the mode differs, so the mode is what makes it
    // ignored.
    rig.m().on_tunnel_exit(notice);
    EXPECT_TRUE(rig.m().state().is(Kind::connected));
    EXPECT_TRUE(rec.seen().empty());

    // Puts the mode back to tun after the system-proxy case. With the lock free, the end
    // unexpected and the state connected, the notice now takes effect.
    connect_tun();
    rig.m().on_tunnel_exit(notice);
    EXPECT_EQ(rig.m().state(), ConnectionState::idle());
    EXPECT_FALSE(rig.m().is_tun_mode());
    EXPECT_EQ(rig.m().selected_node(), std::nullopt);
    // Four notices were sent and one published. The single log line below shows in the same way
    // that the ignored ones are silent.
    ASSERT_EQ(rec.seen().size(), 1u);
    EXPECT_EQ(rec.seen()[0].state, ConnectionState::idle());
    const auto lines = logs.records_of("zorl_cli_lib::connection");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "TUN 后端已退出（runtime_exited），连接状态回到未连接");
    EXPECT_TRUE(rig.m().op_lock().try_acquire());  // given back
}

}  // namespace
}  // namespace zorl_cli
