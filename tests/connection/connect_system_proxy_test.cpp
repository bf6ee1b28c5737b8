// Connect and disconnect in system-proxy mode: the real runtime starts the stand-in kernel,
// the real lease code points a private Internet Settings key at it, and disconnect gives
// the user's settings back exactly.
#include "src/connection/connect.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/socket.hpp"

#include "tests/connection/connect_rig.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sync.hpp"

namespace zorl_cli {
namespace {

using zorl::test::ConnectRig;
using zorl::test::dword_value;
using zorl::test::process_running;
using zorl::test::profile_config;
using zorl::test::sp_profile;
using zorl::test::sz_value;
using Kind = ConnectionState::Kind;

// The plain profile most tests connect with: nodes "a" and "b" under the selector, with no route
// and no kernel script, since profile_config leaves both out when they are null or empty. With
// nothing remembered, the tests expect "a", the first node, to be the one in use.
const std::string kTwoNodes = profile_config({"a", "b"});

// Follows one connection through its whole life and checks every place it leaves a trace: the
// returned snapshot, the registry values, the lease file and lock, the guard, the sampler, the
// published states and the log. What appears on connect must be gone again after the disconnect,
// apart from the selected node.
TEST(ConnectSystemProxy, ConnectsThenDisconnectRestoresTheUsersSettingsExactly) {
    // Declared before the rig, so it is destroyed after it and captures from before the manager
    // exists.
    zorl::test::LogCapture logs;
    ConnectRig rig;
    rig.user_settings(0, "10.0.0.1:8080");
    // Kept as optional values, so a value that was absent would also have to be absent again after
    // the disconnect.
    const auto before_enable = rig.value(L"ProxyEnable");
    const auto before_server = rig.value(L"ProxyServer");

    auto connected = connection::connect(rig.m(), sp_profile(), kTwoNodes);
    ASSERT_TRUE(connected) << connected.error().message();
    // The port can be written down before it is read back, because connect_options sets
    // mixed_first and mixed_last to the same free port and leaves the manager no other choice.
    const std::string endpoint = "127.0.0.1:" + std::to_string(rig.mixed_port());
    EXPECT_EQ(connected->state.kind, Kind::connected);
    EXPECT_EQ(connected->state.config_id, "p1");
    // A system-proxy connection leaves `since` empty; how long it has run is told by
    // uptime_seconds, checked below.
    EXPECT_EQ(connected->state.since, "");
    EXPECT_EQ(connected->state.node, "a");
    EXPECT_EQ(connected->selected_node, "a");
    EXPECT_EQ(connected->proxy_endpoint, endpoint);
    EXPECT_TRUE(connected->uptime_seconds.has_value());
    const std::uint32_t pid = connected->state.pid;
    EXPECT_TRUE(process_running(pid));
    EXPECT_EQ(rig.value(L"ProxyServer"), sz_value(endpoint));
    EXPECT_EQ(rig.value(L"ProxyEnable"), dword_value(1));
    EXPECT_TRUE(std::filesystem::exists(rig.lease_file()));
    EXPECT_TRUE(rig.lease_held());
    // What run_once yields has to be there as long as the connection stands; the same call after
    // the disconnect must come back empty.
    EXPECT_TRUE(rig.guard().run_once().has_value());
    EXPECT_TRUE(rig.m().sampler_running());
    EXPECT_EQ(rig.kinds(), (std::vector{Kind::connecting, Kind::connected}));
    // The uptime is taken out of both sides because it depends on the moment a snapshot is made;
    // everything else in the published and the returned snapshot has to agree.
    EXPECT_EQ(zorl::test::without_uptime(rig.recorder().seen().back()),
              zorl::test::without_uptime(*connected));

    // The same profile again: the running connection's snapshot, nothing restarted.
    auto again = connection::connect(rig.m(), sp_profile(), kTwoNodes);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->state, connected->state);
    // Still the two states of the first connect, so the repeated call published nothing, not even
    // a second `connected`.
    EXPECT_EQ(rig.kinds().size(), 2u);

    auto idle = connection::disconnect(rig.m());
    ASSERT_TRUE(idle) << idle.error().message();
    EXPECT_EQ(idle->state.kind, Kind::idle);
    EXPECT_EQ(idle->proxy_endpoint, std::nullopt);
    EXPECT_EQ(idle->selected_node, "a");  // kept across connections
    EXPECT_EQ(rig.value(L"ProxyEnable"), before_enable);
    EXPECT_EQ(rig.value(L"ProxyServer"), before_server);
    EXPECT_FALSE(std::filesystem::exists(rig.lease_file()));
    EXPECT_FALSE(rig.lease_held());
    EXPECT_FALSE(rig.guard().run_once().has_value());
    // The end of a process is polled for here, since it may come a little after the disconnect has
    // returned.
    EXPECT_TRUE(zorl::test::eventually([&] { return !process_running(pid); }));
    EXPECT_FALSE(rig.m().sampler_running());
    EXPECT_EQ(rig.kinds(),
              (std::vector{Kind::connecting, Kind::connected, Kind::disconnecting, Kind::idle}));

    std::vector<std::string> lines;
    for (const auto& r : logs.records_of("zorl_cli_lib::connection")) lines.push_back(r.message);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "开始连接 profile=p1");
    // Matched by its beginning, because the line ends in the elapsed time, which differs from run
    // to run. The pid is part of the match and ties the line to this kernel.
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) {
        return l.starts_with(fmt::format("已连接 profile=p1 mode=system_proxy pid={} 耗时=", pid));
    }));
    EXPECT_EQ(lines.back(), "已断开（system proxy）");
}

// Covers three connects on one manager: a node chosen before the first connect, a switch to
// another profile while connected, and a remembered node that the new configuration lacks.
TEST(ConnectSystemProxy, RemembersTheSelectedNodeAndSwitchesProfilesByStoppingFirst) {
    ConnectRig rig;
    rig.m().set_selected_node("b");
    auto first = connection::connect(rig.m(), sp_profile("p1"), kTwoNodes);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->state.node, "b");
    const std::uint32_t first_pid = first->state.pid;

    // In this profile "b" is the second node. If the position decided, "x" would be used, so
    // seeing "b" below shows that the remembered choice crosses from one profile to the next.
    auto second = connection::connect(rig.m(), sp_profile("p2"), profile_config({"x", "b"}));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->state.config_id, "p2");
    EXPECT_EQ(second->state.node, "b");
    EXPECT_NE(second->state.pid, first_pid);
    EXPECT_TRUE(zorl::test::eventually([&] { return !process_running(first_pid); }));
    // (The first idle is the selection of "b" before any connect.)
    EXPECT_EQ(rig.kinds(),
              (std::vector{Kind::idle, Kind::connecting, Kind::connected, Kind::disconnecting,
                           Kind::idle, Kind::connecting, Kind::connected}));

    // A remembered node the configuration no longer has: the group's own member is used.
    ASSERT_TRUE(connection::disconnect(rig.m()));
    // Neither node of kTwoNodes is called "gone", so the connect falls back to "a". The fallback
    // also replaces the remembered name, which is why selected_node reads "a" afterwards.
    rig.m().set_selected_node("gone");
    auto third = connection::connect(rig.m(), sp_profile("p3"), kTwoNodes);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->state.node, "a");
    EXPECT_EQ(third->selected_node, "a");
}

// Switching profiles stops the running connection first, and a failure of that stop becomes the
// result of the new connect. The old kernel must go on running, because the system proxy still
// points at its port.
TEST(ConnectSystemProxy, AnotherProfileWhoseStopFailsStartsNothingNew) {
    ConnectRig rig;
    auto first = connection::connect(rig.m(), sp_profile("p1"), kTwoNodes);
    ASSERT_TRUE(first);
    // The settings are restored before the kernel is stopped, so a failing restore ends the stop
    // early and the first kernel is never asked to end.
    rig.backend().restore_fails = true;
    auto second = connection::connect(rig.m(), sp_profile("p2"), kTwoNodes);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code(), "PROXY_RESTORE_FAILED");
    EXPECT_EQ(rig.m().state().code, "PROXY_RESTORE_FAILED");
    EXPECT_EQ(rig.runtime().last_pid.load(), first->state.pid);  // no new kernel
    EXPECT_TRUE(process_running(first->state.pid));
    // With the fault removed, a plain disconnect finishes what the failed switch began; the failed
    // state does not block it.
    rig.backend().restore_fails = false;
    ASSERT_TRUE(connection::disconnect(rig.m()));
}

// Failures before the kernel is started: recorded as `failed` without a `connecting` state,
// no kernel, the settings untouched.
TEST(ConnectSystemProxy, PreparationFailuresStartNothing) {
    // An empty message or hint means that the text is not compared. The two flags are false unless
    // a row sets them, and they prepare the surroundings of the connect rather than its
    // configuration.
    struct Case {
        const char* name;
        std::string config;
        std::string code;
        std::string message;
        std::string hint;
        bool conflict = false;
        bool busy_port = false;
    };
    // One local rule set beside a remote one is enough for a refusal. The busy-port text names the
    // range 17890–17899 even though this rig tries a single port, so that text does not follow
    // mixed_first and mixed_last.
    const std::vector<Case> cases = {
        {"not json", "{", "CONFIG_INVALID", "", ""},
        {"local rule set",
         profile_config(
             {"a"}, {},
             {{"rule_set",
               {{{"type", "remote"}, {"tag", "r"}}, {{"type", "local"}, {"tag", "l"}}}}}),
         "RULE_SET_UNSUPPORTED", "这份配置的分流规则不是远程 URL，系统代理模式用不了",
         "改用 Tun 模式。"},
        {"conflict", kTwoNodes, "PROXY_CONFLICT",
         "系统代理已被本机另一个代理占用（127.0.0.1:7890）", "先关掉那个代理，或改用 Tun 模式。",
         true},
        {"mixed port busy", kTwoNodes, "PORT_UNAVAILABLE", "17890–17899 端口段都被占用了",
         "关掉占用端口的程序后重试。", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each row, so that the recorded states and last_pid start empty and an
        // earlier row cannot influence a later one.
        ConnectRig rig;
        if (c.conflict) rig.user_settings(1, "127.0.0.1:7890");
        const auto server_before = rig.value(L"ProxyServer");
        // Declared outside the `if` so that the listening socket lives until the end of the loop
        // body. Closed any earlier, the port would be free again when the connect looks for one.
        zorl::base::socket::TcpSocket holder;
        if (c.busy_port) {
            ASSERT_TRUE(zorl::base::socket::listen_loopback(holder, rig.mixed_port()));
        }
        auto result = connection::connect(rig.m(), sp_profile(), c.config);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(result.error().message(), c.message);
        }
        if (!c.hint.empty()) {
            EXPECT_EQ(result.error().hint(), c.hint);
        }
        const auto state = rig.m().state();
        EXPECT_EQ(state.kind, Kind::failed);
        EXPECT_EQ(state.code, c.code);
        // Exactly one published state: a failure in the preparation goes straight to `failed`.
        // Compare the later failures, which have `connecting` in front.
        EXPECT_EQ(rig.kinds(), std::vector{Kind::failed});
        // ScriptedRuntime writes last_pid after the real start has succeeded, so 0 means that no
        // kernel came up in this rig.
        EXPECT_EQ(rig.runtime().last_pid.load(), 0u);
        EXPECT_EQ(rig.value(L"ProxyServer"), server_before);
        EXPECT_FALSE(std::filesystem::exists(rig.lease_file()));
    }
}

TEST(ConnectSystemProxy, WithoutTheKernelDigestEveryConnectIsRuntimeMissing) {
    ConnectRig rig(zorl::test::connect_options(), /*identity=*/false);
    auto result = connection::connect(rig.m(), sp_profile(), kTwoNodes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "RUNTIME_MISSING");
    EXPECT_EQ(result.error().reason(), "安装包里缺少 sing-box 运行时");
    EXPECT_EQ(rig.runtime().last_pid.load(), 0u);
}

// The kernel fails its ready wait or its node check: `failed` with the row's code, nothing
// left running, the proxy as it was.
TEST(ConnectSystemProxy, KernelThatNeverServesOrWhoseNodeIsDeadEndsFailedWithNothingRunning) {
    // proxy_was_set tells whether the connect gets as far as setting the system proxy before it
    // fails, which decides the sequence of states expected at the end. An empty message is not
    // compared.
    struct Case {
        const char* name;
        nlohmann::json script;
        std::string code;
        std::string message;
        bool proxy_was_set;
    };
    // The first two rows fail in the ready wait, before the proxy is touched. In the third the
    // kernel serves, but both nodes report an error, so the failure comes after the proxy has been
    // set. A kernel that exits is reported as TUN_EXITED in this mode too.
    const std::vector<Case> cases = {
        {"exits", {{"refuse_bind", "controller"}}, "TUN_EXITED", "内核进程启动后又退出了", false},
        {"never ready",
         {{"start_delay_ms", 60000}},
         "READY_TIMEOUT",
         "内核起来了，但控制口 2 秒内没有响应",
         false},
        {"node dead", {{"delays", {{"a", "error"}, {"b", "error"}}}}, "NODE_UNREACHABLE", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = zorl::test::connect_options();
        // The ready-timeout message expected above contains this number of seconds, so the two
        // have to be changed together. It is also far below the scripted start delay of 60000 ms,
        // so the wait runs out long before the kernel would serve.
        options.ready_timeout = std::chrono::seconds(2);
        ConnectRig rig(options);
        // The user's proxy is enabled here, so giving it back means bringing back both the server
        // and the enabled flag. Merely switching the proxy off would not pass.
        rig.user_settings(1, "10.1.1.1:3128");
        const auto enable_before = rig.value(L"ProxyEnable");
        const auto server_before = rig.value(L"ProxyServer");
        const auto started = std::chrono::steady_clock::now();
        auto result =
            connection::connect(rig.m(), sp_profile(), profile_config({"a", "b"}, c.script));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(result.error().message(), c.message);
        }
        EXPECT_EQ(rig.m().state().code, c.code);
        if (c.code == "READY_TIMEOUT") {
            // Just a lower bound: the connect must not give up before the limit. How much longer
            // the clean-up takes is left open, so a slow machine does not fail the test.
            EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        }
        EXPECT_TRUE(zorl::test::eventually(
            [&] { return !process_running(rig.runtime().last_pid.load()); }));
        EXPECT_EQ(rig.value(L"ProxyEnable"), enable_before);
        EXPECT_EQ(rig.value(L"ProxyServer"), server_before);
        EXPECT_FALSE(std::filesystem::exists(rig.lease_file()));
        EXPECT_FALSE(rig.lease_held());
        const auto kinds = rig.kinds();
        // With the proxy set, the node check's roll-back gives it back and publishes idle.
        const std::vector<Kind> expected =
            c.proxy_was_set ? std::vector{Kind::connecting, Kind::idle, Kind::failed}
                            : std::vector{Kind::connecting, Kind::failed};
        EXPECT_EQ(kinds, expected);
    }
}

TEST(ConnectSystemProxy, DisconnectDuringTheReadyWaitReturnsIdleAndLeavesNothing) {
    ConnectRig rig;
    rig.user_settings(0, "10.0.0.1:8080");
    const auto server_before = rig.value(L"ProxyServer");
    // Written by the connecting thread and read after the join, so it needs no lock.
    std::optional<std::expected<ConnectionSnapshot, AppError>> connected;
    // The scripted delay of 60 seconds is longer than the rig's ready timeout of 10 seconds, so
    // the connect cannot succeed by itself while the disconnect is on its way.
    std::thread connecting([&] {
        connected = connection::connect(rig.m(), sp_profile(),
                                        profile_config({"a"}, {{"start_delay_ms", 60000}}));
    });
    // last_pid is set inside the runtime's start, once the real kernel is up. From then on there
    // is a process that the disconnect has to get rid of, and a pid by which to check that.
    ASSERT_TRUE(zorl::test::eventually([&] { return rig.runtime().last_pid.load() != 0; }));
    const std::uint32_t pid = rig.runtime().last_pid.load();

    // Meanwhile a second connect and the take-over watch wait or stay out.
    auto disconnected = connection::disconnect(rig.m());
    connecting.join();
    ASSERT_TRUE(connected.has_value());
    // A connect cut short by a disconnect is not an error: it returns a value, whose state is
    // idle. Callers therefore have to look at the state and not just at whether the call
    // succeeded.
    ASSERT_TRUE(*connected) << (*connected).error().message();
    EXPECT_EQ((*connected)->state.kind, Kind::idle);
    ASSERT_TRUE(disconnected);
    EXPECT_EQ(disconnected->state.kind, Kind::idle);
    EXPECT_TRUE(zorl::test::eventually([&] { return !process_running(pid); }));
    EXPECT_FALSE(std::filesystem::exists(rig.lease_file()));
    EXPECT_EQ(rig.value(L"ProxyServer"), server_before);
    EXPECT_TRUE(rig.m().cancel_flag().load());  // stays set until the next connect

    // The next connect clears it and connects.
    auto next = connection::connect(rig.m(), sp_profile(), kTwoNodes);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->state.kind, Kind::connected);
}

// The checks at the entrance of connect, which refuse a call without publishing a state, starting
// a kernel or leaving an operation counted as running.
TEST(ConnectSystemProxy, EntryGuards) {
    zorl::test::LogCapture logs;
    ConnectRig rig;
    for (const auto& busy : {ConnectionState::connecting("x"), ConnectionState::disconnecting()}) {
        // The state is written straight into the record, which publishes nothing. The recorder
        // must therefore still be empty after the loop, and that proves the refusals published
        // nothing either.
        rig.m().with_record([&](ConnectionRecord& r) { r.state = busy; });
        auto result = connection::connect(rig.m(), sp_profile(), kTwoNodes);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), "BUSY");
        EXPECT_EQ(result.error().message(), "上一次连接还没结束");
        EXPECT_EQ(result.error().hint(), "等它完成，或者先断开。");
        // The refused call must not overwrite the state, which belongs to the operation that is
        // still under way.
        EXPECT_EQ(rig.m().state(), busy);
    }
    EXPECT_TRUE(rig.recorder().seen().empty());
    EXPECT_EQ(rig.m().running_ops().load(), 0u);

    logs.clear();
    // The record still says `disconnecting` from the last round of the loop, yet the answer below
    // is SHUTTING_DOWN and not BUSY. The check for quitting therefore comes before the one for a
    // busy state.
    rig.m().quitting_flag() = true;
    auto quitting = connection::connect(rig.m(), sp_profile(), kTwoNodes);
    ASSERT_FALSE(quitting);
    EXPECT_EQ(quitting.error().code(), "SHUTTING_DOWN");
    EXPECT_EQ(quitting.error().message(), "应用正在退出，不能再发起连接");
    EXPECT_EQ(quitting.error().hint(), "重新打开应用即可。");
    EXPECT_TRUE(logs.records_of("zorl_cli_lib::connection").empty());
    EXPECT_EQ(rig.runtime().last_pid.load(), 0u);
}

TEST(ConnectSystemProxy, ConnectWaitsForARunningDisconnectAndDoubleDisconnectIsQuiet) {
    ConnectRig rig;
    ASSERT_TRUE(connection::connect(rig.m(), sp_profile(), kTwoNodes));
    // A disconnect holding the operation lock: a connect waits for it, then runs.
    auto permit = rig.m().op_lock().acquire();
    std::optional<std::expected<ConnectionSnapshot, AppError>> connected;
    std::thread other(
        [&] { connected = connection::connect(rig.m(), sp_profile("p2"), kTwoNodes); });
    // Gives the other thread time to reach the lock. It must still be waiting there when the
    // checks below run.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(connected.has_value());
    // The waiting connect already counts as a running operation, so the count goes up before the
    // lock is obtained.
    EXPECT_EQ(rig.m().running_ops().load(), 1u);
    // Does the stopping part of a disconnect while this thread holds the permit. It must not take
    // the operation lock itself, or it would wait for the permit held here.
    ASSERT_TRUE(connection::stop(rig.m()));
    // Released after the stop has finished, so the waiting connect finds the first connection
    // already taken down.
    permit.release();
    other.join();
    ASSERT_TRUE(*connected);
    EXPECT_EQ((*connected)->state.config_id, "p2");

    ASSERT_TRUE(connection::disconnect(rig.m()));
    // Starts after the first disconnect, whose own lines would otherwise spoil the check that the
    // second one logs nothing.
    zorl::test::LogCapture logs;
    const auto published = rig.recorder().seen().size();
    auto second = connection::disconnect(rig.m());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->state.kind, Kind::idle);
    EXPECT_EQ(rig.recorder().seen().size(), published + 1);  // one idle, nothing stopped
    EXPECT_TRUE(logs.records_of("zorl_cli_lib::connection").empty());
}

// A step that ends abnormally (its worker throws): whatever started is stopped, the proxy
// and the lease are given back, and the state ends `failed` with INTERNAL, never `connecting`.
TEST(ConnectSystemProxy, AStepThatThrowsEndsFailedInternalWithNothingLeft) {
    // `arm` sets one fault on the rig. The expected message is a prefix for the worker that broke,
    // followed by the text of the exception.
    struct Case {
        const char* name;
        std::function<void(ConnectRig&)> arm;
        std::string message;
    };
    // The start fault throws after the real kernel has been started, so even that row leaves a
    // process to clean up. In the ready-wait row the first try_wait passes and the second throws,
    // because the counter is raised before it is compared.
    const std::vector<Case> cases = {
        {"kernel start", [](ConnectRig& r) { r.runtime().throw_on_start = true; },
         "启动线程异常：start broke"},
        // (The first look at the runtime is the connect's own, for a kernel left running.)
        {"ready wait", [](ConnectRig& r) { r.runtime().throw_on_try_wait = 2; },
         "连接线程异常：wait broke"},
        {"proxy take-over", [](ConnectRig& r) { r.backend().throw_on_set = true; },
         "设置系统代理线程异常：set broke"},
        // The node check reads the kernel's controller through the runtime.
        {"node check", [](ConnectRig& r) { r.runtime().throw_on_endpoint = true; },
         "连接线程异常：endpoint broke"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectRig rig;
        rig.user_settings(0, "10.0.0.1:8080");
        const auto server_before = rig.value(L"ProxyServer");
        const auto enable_before = rig.value(L"ProxyEnable");
        c.arm(rig);
        auto result = connection::connect(rig.m(), sp_profile(), kTwoNodes);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), "INTERNAL");
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(rig.m().state(), ConnectionState::failed("INTERNAL", c.message, "", ""));
        EXPECT_EQ(rig.kinds().back(), Kind::failed);
        EXPECT_TRUE(zorl::test::eventually(
            [&] { return !process_running(rig.runtime().last_pid.load()); }));
        EXPECT_FALSE(std::filesystem::exists(rig.lease_file()));
        EXPECT_FALSE(rig.lease_held());
        EXPECT_EQ(rig.value(L"ProxyServer"), server_before);
        EXPECT_EQ(rig.value(L"ProxyEnable"), enable_before);
        // The count of running operations has to come down on the way out of an exception as well.
        EXPECT_EQ(rig.m().running_ops().load(), 0u);
        // The manager is usable again: the next connect runs.
        rig.runtime().throw_on_start = false;
        // Zero switches the fault off for good: the counter is raised before the comparison and is
        // never reset, so it cannot equal zero.
        rig.runtime().throw_on_try_wait = 0;
        rig.runtime().throw_on_endpoint = false;
        rig.backend().throw_on_set = false;
        auto next = connection::connect(rig.m(), sp_profile(), kTwoNodes);
        ASSERT_TRUE(next) << next.error().message();
    }
}

// When the user's settings cannot be restored, the kernel, the lease file and the lock all have to
// stay. The system proxy still points at the kernel's port, and ending the kernel would cut off
// whatever uses it. The second disconnect then does the whole job.
TEST(DisconnectSystemProxy, RestoreFailureKeepsTheKernelAndASecondDisconnectFinishes) {
    zorl::test::LogCapture logs;
    ConnectRig rig;
    rig.user_settings(0, "10.0.0.1:8080");
    const auto server_before = rig.value(L"ProxyServer");
    auto connected = connection::connect(rig.m(), sp_profile(), kTwoNodes);
    ASSERT_TRUE(connected);
    const std::uint32_t pid = connected->state.pid;

    rig.backend().restore_fails = true;
    auto refused = connection::disconnect(rig.m());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "PROXY_RESTORE_FAILED");
    EXPECT_EQ(refused.error().message(), "没能还原系统代理：注册表写入被拒绝");
    EXPECT_EQ(refused.error().hint(), "重试断开；代理仍指向本机端口，流量还能走。");
    const auto snap = rig.m().snapshot();
    EXPECT_EQ(snap.state.code, "PROXY_RESTORE_FAILED");
    // The state is a failure, but the endpoint is still reported, because the kernel behind it
    // goes on serving.
    EXPECT_EQ(snap.proxy_endpoint, "127.0.0.1:" + std::to_string(rig.mixed_port()));
    EXPECT_TRUE(process_running(pid));
    EXPECT_TRUE(std::filesystem::exists(rig.lease_file()));
    EXPECT_TRUE(rig.lease_held());

    rig.backend().restore_fails = false;
    auto idle = connection::disconnect(rig.m());
    ASSERT_TRUE(idle) << idle.error().message();
    EXPECT_EQ(idle->state.kind, Kind::idle);
    EXPECT_EQ(rig.value(L"ProxyServer"), server_before);
    EXPECT_TRUE(zorl::test::eventually([&] { return !process_running(pid); }));
    bool warned = false;
    // The whole log is searched, since the second disconnect has written its own lines after the
    // warning.
    for (const auto& r : logs.records_of("zorl_cli_lib::connection"))
        warned = warned || r.message == "断开失败 code=PROXY_RESTORE_FAILED";
    EXPECT_TRUE(warned);
}

// The real runtime's kernel survives its termination: PROXY_STOP_FAILED after the proxy has
// been given back, the kernel still reported as running, and the next disconnect ends it.
TEST(DisconnectSystemProxy, KernelThatWillNotStopIsProxyStopFailedAfterTheProxyIsBack) {
    zorl::test::QuickStopRig rig;
    const auto server_before = rig.value(L"ProxyServer");
    auto connected = connection::connect(rig.m(), sp_profile(), kTwoNodes);
    ASSERT_TRUE(connected) << connected.error().message();
    const std::uint32_t pid = connected->state.pid;

    // The runtime's terminate callback reads this shared flag at every call, so it can be switched
    // after the rig has been built and between two stops.
    rig.kernel_ignores_termination() = true;
    auto refused = connection::disconnect(rig.m());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "PROXY_STOP_FAILED");
    // The 500 ms are the sum of the limits in quick_stop_runtime: 300 ms of stop_grace and 200 ms
    // of end_wait. Changing either one changes this text.
    EXPECT_EQ(refused.error().message(),
              fmt::format("代理内核没能停下：进程 pid={} 在 500 毫秒内没有结束", pid));
    EXPECT_EQ(refused.error().reason(), "");
    EXPECT_EQ(refused.error().hint(), "重试断开。");
    EXPECT_EQ(rig.m().state().code, "PROXY_STOP_FAILED");
    EXPECT_EQ(rig.value(L"ProxyServer"), server_before);  // the proxy no longer points at it
    EXPECT_FALSE(rig.lease_held());
    EXPECT_TRUE(process_running(pid));
    // The runtime must not forget a kernel it failed to end; if it did, the next disconnect would
    // have nothing to stop.
    EXPECT_TRUE(rig.runtime().try_wait());
    EXPECT_EQ(rig.m().snapshot().proxy_endpoint, "127.0.0.1:" + std::to_string(rig.mixed_port()));

    rig.kernel_ignores_termination() = false;
    auto idle = connection::disconnect(rig.m());
    ASSERT_TRUE(idle) << idle.error().message();
    EXPECT_EQ(idle->state.kind, Kind::idle);
    EXPECT_TRUE(zorl::test::eventually([&] { return !process_running(pid); }));
    EXPECT_FALSE(rig.runtime().try_wait());
    EXPECT_EQ(rig.value(L"ProxyServer"), server_before);
}

// A connect after a disconnect whose kernel survived its stop: while the kernel still will
// not end, the connect reports the stop's error and starts nothing; once it can be ended, the
// survivor is stopped first and the new connection runs on a kernel of its own.
TEST(ConnectSystemProxy, AConnectAfterAKernelSurvivedItsStopEndsTheSurvivorFirst) {
    zorl::test::QuickStopRig rig;
    const auto server_before = rig.value(L"ProxyServer");
    auto first = connection::connect(rig.m(), sp_profile("p1"), kTwoNodes);
    ASSERT_TRUE(first) << first.error().message();
    const std::uint32_t survivor = first->state.pid;
    rig.kernel_ignores_termination() = true;
    ASSERT_FALSE(connection::disconnect(rig.m()));
    ASSERT_EQ(rig.m().state().code, "PROXY_STOP_FAILED");

    auto refused = connection::connect(rig.m(), sp_profile("p2"), kTwoNodes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "PROXY_STOP_FAILED");
    EXPECT_EQ(refused.error().hint(), "重试断开。");
    EXPECT_EQ(rig.m().state().code, "PROXY_STOP_FAILED");
    // Still the pid of the first kernel, so the refused connect never got to a start of its own.
    EXPECT_EQ(rig.runtime().last_pid.load(), survivor);  // no kernel of its own
    EXPECT_TRUE(process_running(survivor));
    // The lease and the settings were given back by the failed disconnect, and the refused connect
    // must not take them again.
    EXPECT_FALSE(rig.lease_held());
    EXPECT_EQ(rig.value(L"ProxyServer"), server_before);

    rig.kernel_ignores_termination() = false;
    auto second = connection::connect(rig.m(), sp_profile("p2"), kTwoNodes);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->state.kind, Kind::connected);
    EXPECT_EQ(second->state.config_id, "p2");
    EXPECT_NE(second->state.pid, survivor);
    // Checked at once and without polling: the survivor has to be gone by the time the connect
    // returns. The new kernel gets the same port, as the rig has just one.
    EXPECT_FALSE(process_running(survivor));
    EXPECT_TRUE(process_running(second->state.pid));
    EXPECT_TRUE(rig.lease_held());
    EXPECT_EQ(rig.value(L"ProxyServer"), sz_value("127.0.0.1:" + std::to_string(rig.mixed_port())));

    ASSERT_TRUE(connection::disconnect(rig.m()));
    EXPECT_TRUE(zorl::test::eventually([&] { return !process_running(second->state.pid); }));
    EXPECT_EQ(rig.value(L"ProxyServer"), server_before);
}

// The kernel cannot start, or the proxy cannot be set once it runs: `failed` with the row's
// texts, no kernel left, the user's settings and the lease untouched.
TEST(ConnectSystemProxy, KernelThatCannotStartOrProxyThatCannotBeSetLeavesNothingRunning) {
    // kernel_missing chooses the fault: true gives the runtime a path that does not exist, false
    // makes the backend refuse to set the proxy. The message is compared by its beginning, since
    // the first row's continues with details of the failed start.
    struct Case {
        const char* name;
        bool kernel_missing;
        std::string code;
        std::string message_start;
        std::string hint;
    };
    const std::vector<Case> cases = {
        {"kernel start", true, "PROXY_START_FAILED", "代理内核启动失败：启动随包内核失败（",
         "重试一次；反复出现就改用 Tun 模式。"},
        {"lease", false, "PROXY_SET_FAILED", "没能设置系统代理：注册表写入被拒绝",
         "确认系统设置允许修改网络代理后重试。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zorl::test::RigParts parts;
        if (c.kernel_missing) parts.kernel = std::filesystem::path(L"C:\\no such\\sing-box.exe");
        ConnectRig rig(zorl::test::connect_options(), true, zorl::test::Settings::private_key,
                       std::move(parts));
        rig.user_settings(1, "10.1.1.1:3128");
        const auto enable_before = rig.value(L"ProxyEnable");
        const auto server_before = rig.value(L"ProxyServer");
        rig.backend().set_fails = !c.kernel_missing;
        auto result = connection::connect(rig.m(), sp_profile(), kTwoNodes);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), c.code);
        EXPECT_TRUE(result.error().message().starts_with(c.message_start))
            << result.error().message();
        EXPECT_EQ(result.error().reason(), "");
        EXPECT_EQ(result.error().hint(), c.hint);
        EXPECT_EQ(rig.m().state(),
                  ConnectionState::failed(c.code, result.error().message(), "", c.hint));
        // No `idle` in between, unlike a failed node check: the proxy was never set, so there is
        // no roll-back to publish.
        EXPECT_EQ(rig.kinds(), (std::vector{Kind::connecting, Kind::failed}));
        // With the kernel missing, last_pid stays 0. When the proxy cannot be set, the kernel did
        // run, and the poll below waits for its end; for pid 0 process_running answers false at
        // once.
        EXPECT_EQ(rig.runtime().last_pid.load() != 0, !c.kernel_missing);
        EXPECT_TRUE(zorl::test::eventually(
            [&] { return !process_running(rig.runtime().last_pid.load()); }));
        EXPECT_FALSE(rig.runtime().try_wait());
        EXPECT_FALSE(std::filesystem::exists(rig.dir().path() / L"proxy-runtime.json"));
        EXPECT_EQ(rig.value(L"ProxyEnable"), enable_before);
        EXPECT_EQ(rig.value(L"ProxyServer"), server_before);
        EXPECT_FALSE(std::filesystem::exists(rig.lease_file()));
        EXPECT_FALSE(rig.lease_held());
        EXPECT_FALSE(rig.guard().run_once().has_value());
    }
}

// A step of the disconnect that throws: INTERNAL, recorded as `failed` with the mode kept
// (never left in `disconnecting`, where every connect would be refused as busy), and the
// next disconnect finishes the job.
TEST(DisconnectSystemProxy, AStepThatThrowsIsRecordedAndTheNextDisconnectFinishes) {
    // `arm` takes a switch, so the same function sets the fault and later clears it. kernel_left
    // tells whether the kernel still runs after the broken disconnect.
    struct Case {
        const char* name;
        std::function<void(ConnectRig&, bool)> arm;
        std::string message;
        bool kernel_left;
    };
    // The kernel survives in both rows: a throwing restore comes before the stop, and the scripted
    // stop throws before it reaches the real one.
    const std::vector<Case> cases = {
        {"proxy restore", [](ConnectRig& r, bool on) { r.backend().throw_on_restore = on; },
         "还原系统代理线程异常：restore broke", true},
        {"kernel stop", [](ConnectRig& r, bool on) { r.runtime().throw_on_stop = on; },
         "停止代理内核线程异常：stop broke", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectRig rig;
        rig.user_settings(0, "10.0.0.1:8080");
        const auto server_before = rig.value(L"ProxyServer");
        auto connected = connection::connect(rig.m(), sp_profile(), kTwoNodes);
        ASSERT_TRUE(connected);
        c.arm(rig, true);
        auto broken = connection::disconnect(rig.m());
        ASSERT_FALSE(broken);
        EXPECT_EQ(broken.error().code(), "INTERNAL");
        EXPECT_EQ(broken.error().message(), c.message);
        EXPECT_EQ(rig.m().state(), ConnectionState::failed("INTERNAL", c.message, "", ""));
        EXPECT_EQ(process_running(connected->state.pid), c.kernel_left);
        // A connect is not refused as busy; a disconnect finishes.
        c.arm(rig, false);
        // In the kernel-stop row the first disconnect has already given the proxy back, so this
        // one must also succeed with nothing left to restore.
        auto idle = connection::disconnect(rig.m());
        ASSERT_TRUE(idle) << idle.error().message();
        EXPECT_EQ(rig.value(L"ProxyServer"), server_before);
        EXPECT_TRUE(zorl::test::eventually([&] { return !process_running(connected->state.pid); }));
    }
}

TEST(DisconnectSystemProxy, WithNoModeButAProxyChildRunningTheProxyBranchIsTaken) {
    zorl::test::LogCapture logs;
    ConnectRig rig;
    ASSERT_TRUE(connection::connect(rig.m(), sp_profile(), kTwoNodes));
    const std::uint32_t pid = rig.runtime().last_pid.load();
    // Builds a record that no longer says which mode was in use, while the kernel from the connect
    // above still runs. The disconnect has to find out from the runtime that there is a proxy
    // child to stop, or the kernel and the lease would be left behind.
    rig.m().with_record([](ConnectionRecord& r) {
        r.mode.reset();
        r.state = ConnectionState::failed("TUN_ERROR", "x", "", "");
    });
    ASSERT_TRUE(connection::disconnect(rig.m()));
    EXPECT_TRUE(zorl::test::eventually([&] { return !process_running(pid); }));
    EXPECT_FALSE(std::filesystem::exists(rig.lease_file()));
    EXPECT_EQ(logs.records_of("zorl_cli_lib::connection").back().message, "已断开（system proxy）");
}

TEST(ConnectChecks, RuleSetChecksOfBothModes) {
    zorl::test::use_test_identity();
    ConnectRig rig;
    // Puts the given value under route.rule_set, whatever its type, so that malformed values can
    // be tried too.
    const auto with_sets = [](nlohmann::json sets) {
        return nlohmann::json{{"route", {{"rule_set", std::move(sets)}}}};
    };
    struct Case {
        nlohmann::json config;
        std::string system_proxy;  // "" passes
        std::string tun;
    };
    // In system-proxy mode an entry passes if it is an object whose type is the string "remote"; a
    // rule_set that is not a list counts as having no entries. Tun mode accepts every row. Mind
    // the braces: {{{"type", "remote"}}} becomes the list [{"type": "remote"}], and {"not an
    // object"} becomes a list holding one string.
    const std::vector<Case> cases = {
        {nlohmann::json::object(), "", ""},
        {with_sets(nlohmann::json::array()), "", ""},
        {with_sets("not a list"), "", ""},
        {with_sets({{{"type", "remote"}}}), "", ""},
        {with_sets({{{"type", "remote"}}, {{"type", "local"}}}), "RULE_SET_UNSUPPORTED", ""},
        {with_sets({{{"tag", "no type"}}}), "RULE_SET_UNSUPPORTED", ""},
        {with_sets({{{"type", 1}}}), "RULE_SET_UNSUPPORTED", ""},
        {with_sets({"not an object"}), "RULE_SET_UNSUPPORTED", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.dump());
        const auto sp = connection::check_rule_sets_system_proxy(rig.m(), c.config);
        // A pass is turned into the empty string, so that one comparison covers both outcomes.
        EXPECT_EQ(sp ? std::string() : std::string(sp.error().code()), c.system_proxy);
        const auto tun = connection::check_rule_sets_tun(rig.m(), c.config);
        EXPECT_EQ(tun ? std::string() : std::string(tun.error().code()), c.tun);
    }
}

}  // namespace
}  // namespace zorl_cli
