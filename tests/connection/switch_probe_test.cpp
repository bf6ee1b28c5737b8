#include <gtest/gtest.h>

#include <thread>

#include "src/connection/connection.hpp"
#include "tests/connection/rig.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/log_capture.hpp"

namespace zorl_cli {
namespace {

using nlohmann::json;
using zorl::test::group_of;
using zorl::test::Recorder;
using zorl::test::Rig;

// Keeps only the records of the connection log target, in order, so that the tests can compare
// whole lists and a line from another target does not upset them.
std::vector<std::string> messages(const zorl::test::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records_of("zorl_cli_lib::connection")) out.push_back(r.message);
    return out;
}

TEST(SwitchNode, WhileIdleOrFailedOnlyRemembers) {
    Rig rig;
    Recorder rec;
    rig.m().on_state_change(rec.hook());
    auto snap = connection::switch_node(rig.m(), "hk");
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->state, ConnectionState::idle());
    EXPECT_EQ(snap->selected_node, "hk");
    // The state stays idle, yet the hook fires once, because the remembered node is part of the
    // snapshot.
    EXPECT_EQ(rec.seen().size(), 1u);

    rig.m().set_state(ConnectionState::failed("BUSY", "m", "r", "h"));
    snap = connection::switch_node(rig.m(), "jp");
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->state, ConnectionState::failed("BUSY", "m", "r", "h"));
    EXPECT_EQ(snap->selected_node, "jp");
    EXPECT_TRUE(rig.requests().empty());
}

TEST(SwitchNode, WhileConnectedSelectsReadsBackAndRecords) {
    zorl::test::LogCapture logs;
    Rig rig;
    rig.start_kernel(group_of({"A", "b.example.com:443"}));
    Recorder rec;
    rig.m().on_state_change(rec.hook());
    auto snap = connection::switch_node(rig.m(), "b.example.com:443");
    ASSERT_TRUE(snap) << snap.error().message();
    EXPECT_EQ(snap->state.node, "b.example.com:443");
    EXPECT_EQ(snap->selected_node, "b.example.com:443");
    EXPECT_EQ(rec.seen().size(), 1u);
    // Asks the kernel itself, so the switch is proved there and not just in the manager's record.
    EXPECT_EQ(connection::read_current_node(rig.m(), rig.addr(), rig.secret()),
              "b.example.com:443");
    snap = connection::switch_node(rig.m(), "A");
    ASSERT_TRUE(snap);
    // A tag shaped like host and port is masked in the log, while the plain tag A is written as it
    // is.
    EXPECT_EQ(messages(logs),
              (std::vector<std::string>{"切换节点 tag=(已隐去)", "切换节点 tag=A"}));

    // A member the group does not have: the PUT fails, nothing changes.
    auto bad = connection::switch_node(rig.m(), "C");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code(), "SWITCH_FAILED");
    EXPECT_EQ(bad.error().message(), "切换节点失败：控制口返回 HTTP 400 Bad Request");
    EXPECT_EQ(bad.error().hint(), "重试一次；仍然不行就断开重连。");
    // The refused switch leaves the node of the last successful one in the record.
    EXPECT_EQ(rig.m().selected_node(), "A");
}

TEST(SwitchNode, ConnectedFailures) {
    Rig rig;
    // Connected but no controller endpoint: NOT_RUNNING.
    rig.m().with_record([](ConnectionRecord& r) {
        r.mode = ConnectMode::system_proxy;
        r.state = ConnectionState::connected("p", 1, "", std::nullopt);
    });
    auto err = connection::switch_node(rig.m(), "A");
    EXPECT_EQ(err.error().code(), "NOT_RUNNING");
    EXPECT_EQ(err.error().message(), "隧道没有在运行，无法切换节点");

    // No selector group in the configuration.
    rig.start_kernel(json::array({{{"type", "shadowsocks"}, {"tag", "A"}}}));
    // The configuration holds one plain node and no group, so there is no selector to send the
    // choice to.
    err = connection::switch_node(rig.m(), "A");
    EXPECT_EQ(err.error().code(), "NO_SELECTOR");
    EXPECT_EQ(err.error().message(), "这套配置里没有可切换的节点组");
}

TEST(SwitchNode, ReadBackThatDiffersOrFails) {
    Rig rig;
    zorl::test::HttpTestServer server;
    const std::string addr = "127.0.0.1:" + std::to_string(server.port());
    // No kernel runs here, so the group's tag is set by hand; it gives the path /proxies/proxy
    // that the server answers.
    rig.m().with_record([](ConnectionRecord& r) { r.selector_tag = "proxy"; });
    // The replies are used in order, two for each select_node call: 204 accepts the PUT, then the
    // read-back gets its answer. The first call reads back "other" instead of "mine", the second
    // gets a 500.
    server.route("/proxies/proxy",
                 std::vector<zorl::test::Reply>{zorl::test::Reply::text(204, ""),
                                               zorl::test::Reply::text(200, R"({"now":"other"})"),
                                               zorl::test::Reply::text(204, ""),
                                               zorl::test::Reply::text(500, "x")});
    auto err = connection::select_node(rig.m(), addr, "s", "mine");
    EXPECT_EQ(err.error().message(), "切换没有生效");
    EXPECT_EQ(err.error().hint(), "重试一次；仍然不行就断开重连。");
    err = connection::select_node(rig.m(), addr, "s", "mine");
    EXPECT_EQ(err.error().message(), "切换后读不回来：控制口返回 HTTP 500 Internal Server Error");
    EXPECT_EQ(err.error().hint(), "");
    // A read that fails gives none; current_node falls back to the selected node.
    EXPECT_EQ(connection::read_current_node(rig.m(), addr, "s"), std::nullopt);
    rig.m().set_selected_node("kept");
    EXPECT_EQ(connection::current_node(rig.m(), addr, "s"), "kept");
}

TEST(SwitchNode, WaitsForTheOperationLock) {
    Rig rig;
    auto permit = rig.m().op_lock().acquire();
    std::atomic<bool> done{false};
    std::thread t([&] {
        (void)connection::switch_node(rig.m(), "later");
        done = true;
    });
    // Time enough for a switch that ignored the lock to finish and set the flag. A slow machine
    // cannot make this check fail, since the lock is still held.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done);
    // Must come before the join: the thread waits for this permit, so joining first would never
    // return.
    permit.release();
    t.join();
    EXPECT_EQ(rig.m().selected_node(), "later");
}

// ------------------------------------------------------------------ probing and pick

TEST(ProbeAndPick, CurrentNodeAnswers) {
    zorl::test::LogCapture logs;
    Rig rig;
    rig.start_kernel(group_of({"A", "B"}), {{"delays", {{"A", 20}}}});
    ASSERT_TRUE(connection::probe_and_pick(rig.m(), rig.addr(), rig.secret(), {"A", "B"}));
    EXPECT_EQ(messages(logs), (std::vector<std::string>{"连接探活：节点正常"}));
    // Once the current node answers, the other members are not probed at all.
    EXPECT_TRUE(rig.requests_to("/proxies/B/delay").empty());
}

TEST(ProbeAndPick, NoCurrentNodeSucceedsWithoutProbing) {
    zorl::test::LogCapture logs;
    Rig rig;
    rig.start_kernel(json::array({{{"type", "shadowsocks"}, {"tag", "A"}}}));
    ASSERT_TRUE(connection::probe_and_pick(rig.m(), rig.addr(), rig.secret(), {}));
    EXPECT_TRUE(messages(logs).empty());
    // Other requests are allowed, such as the lookup of the current node; only a delay probe would
    // be wrong.
    for (const auto& r : rig.requests()) EXPECT_FALSE(r.path().ends_with("/delay")) << r.target;
}

TEST(ProbeAndPick, SwitchesToTheFastestProfileNode) {
    zorl::test::LogCapture logs;
    Rig rig;
    // A (current) fails; "extra" is not among the profile's nodes; C and D tie at 80 ms.
    rig.start_kernel(
        group_of({"A", "B", "C", "D", "extra"}),
        {{"delays", {{"A", "error"}, {"B", 120}, {"C", 80}, {"D", 80}, {"extra", 5}}}});
    Recorder rec;
    rig.m().on_state_change(rec.hook());
    ASSERT_TRUE(
        connection::probe_and_pick(rig.m(), rig.addr(), rig.secret(), {"A", "B", "C", "D"}));
    // Either of the tied nodes is right, as the order in which their answers arrive is not fixed.
    // B at 120 ms loses, and extra at 5 ms would win if the profile's list did not filter it out.
    const auto picked = rig.m().selected_node();
    ASSERT_TRUE(picked == "C" || picked == "D") << picked.value_or("none");
    EXPECT_EQ(rig.m().state().node, picked);
    EXPECT_EQ(connection::read_current_node(rig.m(), rig.addr(), rig.secret()), picked);
    EXPECT_EQ(messages(logs), (std::vector<std::string>{"连接探活：已切换节点"}));
    EXPECT_EQ(rec.seen().size(), 1u);
    EXPECT_EQ(rig.requests_to("/proxies/A/delay").size(), 2u);  // two attempts
    EXPECT_TRUE(rig.requests_to("/proxies/extra/delay").empty());
}

TEST(ProbeAndPick, NothingAnswers) {
    Rig rig;
    rig.start_kernel(group_of({"A", "B"}), {{"default_delay", "error"}});
    auto err = connection::probe_and_pick(rig.m(), rig.addr(), rig.secret(), {});
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().code(), "NODE_UNREACHABLE");
    EXPECT_EQ(err.error().message(), "节点连不上，已断开");
    EXPECT_EQ(err.error().hint(), "换一个节点，或等网络恢复后再试。");
    // With an empty profile list every other member was probed, the current one twice.
    EXPECT_EQ(rig.requests_to("/proxies/A/delay").size(), 2u);
    EXPECT_EQ(rig.requests_to("/proxies/B/delay").size(), 1u);
}

TEST(ProbeAndPick, NoControllerMeansUnreachable) {
    Rig rig;
    rig.m().with_record([](ConnectionRecord& r) { r.mode = ConnectMode::system_proxy; });
    // Gives probe_and_pick a node to probe; with no current node it would succeed without probing.
    rig.m().set_selected_node("A");
    // A port that was just found free, so nothing is expected to listen there and the connection
    // is refused.
    const std::string refused = "127.0.0.1:" + std::to_string(zorl::test::free_tcp_port());
    // This call and group_members take the endpoint from the manager, which has none, whereas
    // probe_and_pick is handed the refused address.
    EXPECT_EQ(connection::probe_node(rig.m(), "A").error(), "控制口不可用");
    EXPECT_EQ(connection::group_members(rig.m()), std::nullopt);
    EXPECT_EQ(connection::probe_and_pick(rig.m(), refused, "s", {}).error().code(),
              "NODE_UNREACHABLE");
}

TEST(ProbeCandidates, AtMostFourInFlightSortedByDelay) {
    Rig rig;
    std::vector<std::string> nodes;
    json delays = json::object();
    for (int i = 0; i < 9; ++i) {
        nodes.push_back("n" + std::to_string(i));
        // Runs from 380 ms for n0 down to 300 ms for n8, so the order by delay is the reverse of
        // the input order.
        delays[nodes.back()] = 300 + 10 * (8 - i);  // later nodes answer faster
    }
    delays["n4"] = "error";
    rig.start_kernel(group_of(nodes), {{"delays", delays}});
    const auto t0 = std::chrono::steady_clock::now();
    const auto results = connection::probe_candidates(rig.m(), nodes);
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    // Nine nodes less n4, whose probe fails: failed nodes are left out of the results.
    ASSERT_EQ(results.size(), 8u);
    for (std::size_t i = 1; i < results.size(); ++i)
        EXPECT_LE(results[i - 1].delay_ms, results[i].delay_ms);
    EXPECT_EQ(results.front().tag, "n8");
    // Nine probes of 300 to 380 ms (one fails at once), four at a time: about two rounds
    // (some 690 ms), never one round (all at once) nor nine (one at a time).
    EXPECT_GE(elapsed, std::chrono::milliseconds(600));
    EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
    // The recorded answers: never more than four requests open at once.
    auto reqs = rig.requests();
    std::vector<std::pair<std::int64_t, int>> events;
    for (const auto& r : reqs) {
        if (!r.path().ends_with("/delay")) continue;
        // Cuts "/proxies/" (9 characters) and "/delay" (6) off the path: "/proxies/n3/delay" has
        // 17 characters, which leaves 2, "n3".
        const std::string tag = r.path().substr(9, r.path().size() - 9 - 6);
        const int delay = delays[tag].is_number() ? delays[tag].get<int>() : 0;
        // The recorded time is taken as that of the answer, so the request opened its scripted
        // delay earlier. n4 has no number and counts as 0 ms.
        events.push_back({r.at_ms - delay, +1});
        events.push_back({r.at_ms, -1});
    }
    // At equal times -1 sorts before +1, so a probe that starts in the millisecond another ends
    // does not count as overlapping it.
    std::ranges::sort(events);
    int open = 0, most = 0;
    // The running sum is the number of open requests at each event, and its peak is what the limit
    // applies to.
    for (const auto& [at, d] : events) most = std::max(most, open += d);
    EXPECT_LE(most, 4);
}

TEST(GroupMembers, ReadsTheSelectorsAllList) {
    Rig rig;
    rig.start_kernel(group_of({"A", "B"}));
    EXPECT_EQ(connection::group_members(rig.m()), (std::vector<std::string>{"A", "B"}));
}

}  // namespace
}  // namespace zorl_cli
