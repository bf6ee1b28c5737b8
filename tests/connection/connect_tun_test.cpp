// Connect and disconnect in TUN mode, the exit watch and the take-over, over a TUN session
// whose backend starts the stand-in kernel as the service would.
#include "src/connection/connect.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/connection/tun_rig.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sync.hpp"

namespace zorl_cli {
namespace {

using zorl::test::process_running;
using zorl::test::profile_config;
using zorl::test::tun_config;
using zorl::test::tun_profile;
using zorl::test::TunRig;
using Kind = ConnectionState::Kind;

// Shared by most tests here. The order of the tags matters: a connect is expected to report node
// "a", and the "node dead" case has to script an error for both "a" and "b".
const std::string kNodes = tun_config({"a", "b"});

// Keeps the order of logging, so back() is the newest connection line. With nothing logged the
// vector is empty, and back() must not be called on it.
std::vector<std::string> messages(const zorl::test::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records_of("zorl_cli_lib::connection")) out.push_back(r.message);
    return out;
}

// Matches a whole line exactly. Lines that end in a varying part, such as an elapsed time, need a
// prefix search over messages() instead.
bool has_line(const zorl::test::LogCapture& logs, std::string_view line) {
    return std::ranges::any_of(messages(logs), [&](const std::string& l) { return l == line; });
}

TEST(ConnectTun, ConnectsThroughTheServiceAndDisconnects) {
    // Declared before the rig, so the capture is already active while the rig is built and is
    // destroyed after it.
    zorl::test::LogCapture logs;
    TunRig rig;
    auto connected = connection::connect(rig.m(), tun_profile(), kNodes);
    ASSERT_TRUE(connected) << connected.error().message();
    // Taken while the tunnel runs, because the backend has no reply once the tunnel is stopped.
    // The pid is still needed after the disconnect below.
    const auto reply = rig.backend().reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(connected->state.kind, Kind::connected);
    EXPECT_EQ(connected->state.config_id, "t1");
    EXPECT_EQ(connected->state.pid, reply->pid);
    EXPECT_EQ(connected->state.since, reply->since);
    EXPECT_EQ(connected->state.node, "a");
    ASSERT_TRUE(connected->uptime_seconds);
    // A connection counted from the moment connect returned would show about 0 seconds. A value
    // from 90 to 119 shows that uptime is worked out from the start time the tunnel reports.
    EXPECT_GE(*connected->uptime_seconds, 90u);
    EXPECT_LT(*connected->uptime_seconds, 120u);
    EXPECT_EQ(connected->proxy_endpoint, std::nullopt);
    EXPECT_TRUE(rig.m().is_tun_mode());
    EXPECT_TRUE(rig.m().sampler_running());
    // An intent left behind would matter later: the exit watch does not take over a tunnel while
    // one is recorded.
    EXPECT_FALSE(rig.session().has_intent());
    // The outer parentheses keep the preprocessor from splitting the braced list at its comma into
    // extra macro arguments. Lists with a single element do without them.
    EXPECT_EQ(rig.kinds(), (std::vector{Kind::connecting, Kind::connected}));

    // The service received the sanitised configuration as compact JSON.
    const auto configs = rig.backend().configs();
    ASSERT_EQ(configs.size(), 1u);
    // Indented JSON puts a space after each colon and compact JSON does not. This works only while
    // no string value in the configuration contains a colon followed by a space.
    EXPECT_EQ(configs[0].find(": "), std::string::npos);
    const auto sent = nlohmann::json::parse(configs[0]);
    EXPECT_FALSE(sent.contains("fake_kernel"));
    EXPECT_EQ(sent["inbounds"][0]["type"], "tun");
    // Only the start of the line is compared, since the elapsed time at its end differs from run
    // to run.
    EXPECT_TRUE(std::ranges::any_of(messages(logs), [&](const std::string& l) {
        return l.starts_with(fmt::format("已连接 profile=t1 mode=tun pid={} 耗时=", reply->pid));
    }));

    auto idle = connection::disconnect(rig.m());
    ASSERT_TRUE(idle) << idle.error().message();
    EXPECT_EQ(idle->state.kind, Kind::idle);
    EXPECT_EQ(rig.backend().flushes.load(), 1);
    // Polled rather than checked once, as the process may take a moment to vanish after disconnect
    // has returned.
    EXPECT_TRUE(zorl::test::eventually([&] { return !process_running(reply->pid); }));
    EXPECT_FALSE(rig.m().sampler_running());
    EXPECT_EQ(messages(logs).back(), "已断开");
    EXPECT_EQ(rig.kinds(),
              (std::vector{Kind::connecting, Kind::connected, Kind::disconnecting, Kind::idle}));
}

// Failures before the tunnel starts: `failed` without `connecting`, nothing sent to start.
TEST(ConnectTun, AMissingHelperIsFailedBeforeAnyStart) {
    {
        TunRig rig;
        rig.backend().helper_missing = true;
        auto result = connection::connect(rig.m(), tun_profile(), kNodes);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), "HELPER_MISSING");
        // Adjacent literals are joined by the compiler, so this is one message that begins with
        // "Zorl " and runs on into the next string.
        EXPECT_EQ(
            result.error().message(),
            "Zorl "
            "特权服务没有运行。接管全部流量要用到它；如果还没有安装，应用会在需要时请求管理员权限");
        EXPECT_EQ(result.error().reason(), "系统里找不到可用的后台助手。");
        EXPECT_EQ(result.error().hint(), "重新安装应用；仍然不行就重启一次系统。");
        EXPECT_EQ(rig.kinds(), std::vector{Kind::failed});
        EXPECT_EQ(rig.backend().starts.load(), 0);
    }
}

TEST(ConnectTun, ABuildWithoutTheRulesDigestRefusesRuleSetsOnly) {
    auto identity = zorl::test::test_identity();
    // Emptying the digest stands for a build without rule data. The identity is installed before
    // the rig is made, and the rig is created with its own identity switched off so that this one
    // stays in force.
    identity.rules_sha256.clear();
    (void)zorl_tun::install(identity);
    TunRig rig(zorl::test::connect_options(), /*identity=*/false);
    // The extra braces around the rule set matter: a list of key and value pairs becomes a JSON
    // object, and the list around it becomes an array holding that one object.
    const auto with_rules = tun_config(
        {"a"}, {{"final", "proxy"},
                {"rule_set", {{{"type", "remote"}, {"tag", "r"}, {"url", "https://x/r.srs"}}}}});
    auto result = connection::connect(rig.m(), tun_profile(), with_rules);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "RULE_SET_MISSING");
    EXPECT_EQ(result.error().message(), "这次构建没有随包规则数据");
    EXPECT_EQ(result.error().reason(), "订阅里的分流规则需要本地规则归档");
    EXPECT_EQ(rig.backend().starts.load(), 0);
    // Without rule sets the same build connects.
    EXPECT_TRUE(connection::connect(rig.m(), tun_profile(), kNodes));
}

TEST(ConnectTun, WithoutTheKernelDigestEveryConnectIsRuntimeMissing) {
    auto identity = zorl::test::test_identity();
    identity.singbox_sha256.clear();
    (void)zorl_tun::install(identity);
    TunRig rig(zorl::test::connect_options(), /*identity=*/false);
    // The configuration has no rule sets, yet it is refused. An absent kernel digest blocks every
    // TUN connect, while an absent rules digest blocks only configurations that use rule sets.
    auto result = connection::connect(rig.m(), tun_profile(), kNodes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "RUNTIME_MISSING");
    EXPECT_EQ(rig.backend().starts.load(), 0);
}

// Each refusal of the service folds into a connection code with its reason and hint; the
// refusal's detail is logged.
TEST(ConnectTun, RefusedStartsFoldIntoConnectionCodes) {
    // Most wire codes keep their name in capitals. Two do not: "internal" becomes TUN_ERROR, which
    // keeps it apart from the INTERNAL of a step that throws, and an unknown code such as
    // "something_else" falls back to TUN_START_FAILED.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bad_request", "BAD_REQUEST"},           {"config_too_large", "CONFIG_TOO_LARGE"},
        {"config_invalid", "CONFIG_INVALID"},     {"config_forbidden", "CONFIG_FORBIDDEN"},
        {"rule_set_missing", "RULE_SET_MISSING"}, {"runtime_missing", "RUNTIME_MISSING"},
        {"tun_start_failed", "TUN_START_FAILED"}, {"internal", "TUN_ERROR"},
        {"something_else", "TUN_START_FAILED"},
    };
    for (const auto& [wire, code] : cases) {
        SCOPED_TRACE(wire);
        zorl::test::LogCapture logs;
        // A new rig for each case starts the recorded states afresh, so the exact sequence checked
        // below belongs to this refusal alone.
        TunRig rig;
        rig.backend().refuse_start = wire;
        auto result = connection::connect(rig.m(), tun_profile(), kNodes);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), code);
        EXPECT_EQ(result.error().message(), "服务拒绝：" + wire);
        // The expected reason and hint come from the same mapping functions the program offers.
        // This checks that the right error code reaches them, not the wording of the texts.
        const auto tun = zorl_tun::tun_error_code_from_wire(wire);
        EXPECT_EQ(result.error().reason(), connection::tun_reason(tun));
        EXPECT_EQ(result.error().hint(), connection::tun_hint(tun));
        EXPECT_EQ(rig.m().state().code, code);
        EXPECT_EQ(rig.kinds(), (std::vector{Kind::connecting, Kind::failed}));
        // Doubled braces are fmt's escape for literal ones. For "bad_request" the expected line
        // ends in {"wire_code":"bad_request"}.
        EXPECT_TRUE(has_line(logs, fmt::format("TUN start 诊断：{{\"wire_code\":\"{}\"}}", wire)));
        EXPECT_FALSE(rig.session().has_intent());
    }
}

TEST(ConnectTun, TunnelThatExitsOrNeverAnswersIsStoppedAndFailed) {
    // One way for a start to go wrong after the service accepted it. An empty message means the
    // text is not compared, only the code.
    struct Case {
        const char* name;
        bool dies;
        nlohmann::json script;
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"exits", true, nlohmann::json::object(), "TUN_EXITED", "隧道进程启动后又退出了"},
        {"never ready",
         false,
         {{"start_delay_ms", 60000}},
         "READY_TIMEOUT",
         "隧道起来了，但控制口 2 秒内没有响应"},
        {"node dead",
         false,
         {{"delays", {{"a", "error"}, {"b", "error"}}}},
         "NODE_UNREACHABLE",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = zorl::test::connect_options();
        // Tied to the expected text of the "never ready" case, which names 2 seconds, so change
        // both together. The scripted start delay of 60000 ms lies far beyond this limit.
        options.ready_timeout = std::chrono::seconds(2);
        TunRig rig(options);
        rig.backend().kernel_dies_after_start = c.dies;
        rig.backend().kernel_script = c.script;
        auto result = connection::connect(rig.m(), tun_profile(), kNodes);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(result.error().message(), c.message);
        }
        EXPECT_EQ(rig.m().state().code, c.code);
        // A tunnel that died by itself may need no stop, so its bound is 0. For the two cases
        // whose kernel stays alive, at least one stop must have been sent.
        EXPECT_GE(rig.backend().stops.load(), c.dies ? 0 : 1);
        const auto reply = rig.backend().reply();
        EXPECT_FALSE(reply.has_value());  // the tunnel was stopped
        EXPECT_EQ(rig.kinds().back(), Kind::failed);
    }
}

// The tunnel's start time is asked of the session (a pipe exchange) before the record lock is
// taken for the connected record: readers of the state never wait behind it.
TEST(ConnectTun, ReadersOfTheStateNeverWaitBehindAPipeExchange) {
    TunRig rig;
    // Each status request takes 600 ms, three times the 200 ms allowed to a reader below. A lock
    // held across even one exchange would therefore show up clearly in the slowest read.
    rig.backend().status_delay_ms = 600;
    std::atomic<bool> done{false};
    std::thread connecting([&] {
        // A non-fatal check on purpose: a fatal one would return from the lambda before the flag
        // is set, and the polling loop would then never end.
        EXPECT_TRUE(connection::connect(rig.m(), tun_profile(), kNodes));
        done = true;
    });
    // Touched only by the polling thread, so it needs no lock. The flag is the one variable of the
    // test that both threads share directly, which is why it is atomic.
    std::chrono::steady_clock::duration slowest{};
    while (!done) {
        const auto t0 = std::chrono::steady_clock::now();
        (void)rig.m().snapshot();
        slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
        // A short pause between reads gives many samples within a single 600 ms exchange without
        // spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    connecting.join();
    EXPECT_GE(rig.backend().statuses.load(), 2);  // the ready wait's and the start time's
    EXPECT_LT(slowest, std::chrono::milliseconds(200));
    EXPECT_EQ(rig.m().state().since, rig.backend().reply()->since);
}

TEST(ConnectTun, DisconnectDuringTheReadyWaitStopsTheTunnelAndReturnsIdle) {
    TunRig rig;
    // Holds the connect in its ready wait for up to a minute, leaving ample time for the
    // disconnect to arrive in the middle of it.
    rig.backend().kernel_script = {{"start_delay_ms", 60000}};
    // Written by the connecting thread and read only after join, which is what orders the two
    // accesses.
    std::optional<std::expected<ConnectionSnapshot, AppError>> connected;
    std::thread connecting(
        [&] { connected = connection::connect(rig.m(), tun_profile(), kNodes); });
    // Waiting for the reply makes sure the tunnel has really started. An earlier disconnect would
    // test a different path, with nothing to stop.
    ASSERT_TRUE(zorl::test::eventually([&] { return rig.backend().reply().has_value(); }));
    const std::uint32_t pid = rig.backend().reply()->pid;
    auto disconnected = connection::disconnect(rig.m());
    connecting.join();
    // The interrupted connect does not fail. It returns a successful result whose snapshot is
    // idle, the same state the disconnect reports.
    ASSERT_TRUE(*connected);
    EXPECT_EQ((*connected)->state.kind, Kind::idle);
    ASSERT_TRUE(disconnected);
    EXPECT_EQ(disconnected->state.kind, Kind::idle);
    EXPECT_TRUE(zorl::test::eventually([&] { return !process_running(pid); }));
    EXPECT_FALSE(rig.m().is_tun_mode());
}

// A step that throws: the tunnel that may have started is stopped, the intent is gone, and
// the state ends `failed` with INTERNAL.
TEST(ConnectTun, AStepThatThrowsEndsFailedInternalWithNoTunnel) {
    // Pairs a way to break one step with the message that step must yield. The arm function runs
    // on the new rig before the connect.
    struct Case {
        const char* name;
        std::function<void(TunRig&)> arm;
        std::string message;
    };
    // Each message joins a prefix naming the step with the text of the exception: "scm broke" from
    // the helper check becomes "授权检查线程异常：scm broke".
    const std::vector<Case> cases = {
        {"helper check", [](TunRig& r) { r.backend().throw_on_ensure = true; },
         "授权检查线程异常：scm broke"},
        {"presence check", [](TunRig& r) { r.pre_start().throws = true; },
         "检查后台组件线程异常：presence broke"},
        {"tunnel start", [](TunRig& r) { r.backend().throw_after_start = true; },
         "启动线程异常：pipe broke"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TunRig rig;
        c.arm(rig);
        auto result = connection::connect(rig.m(), tun_profile(), kNodes);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), "INTERNAL");
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(rig.m().state(), ConnectionState::failed("INTERNAL", c.message, "", ""));
        // Matters most for the "tunnel start" case, where the backend throws after the start, so a
        // tunnel may exist although connect never received its reply.
        EXPECT_FALSE(rig.backend().reply().has_value());
        EXPECT_FALSE(rig.session().has_intent());
        EXPECT_EQ(rig.m().running_ops().load(), 0u);
        // All three switches are cleared whichever one was armed. The second connect on the same
        // rig then shows that the failed attempt left nothing that blocks a new one.
        rig.backend().throw_on_ensure = false;
        rig.pre_start().throws = false;
        rig.backend().throw_after_start = false;
        auto next = connection::connect(rig.m(), tun_profile(), kNodes);
        EXPECT_TRUE(next) << next.error().message();
    }
}

TEST(DisconnectTun, RefusedStopIsRecordedAndASecondDisconnectTriesAgain) {
    // Two refusals that fold differently: a missing helper keeps its own code, while a timeout
    // becomes the general TUN_ERROR.
    for (const auto& [tun, code] : std::vector<std::pair<zorl_tun::TunErrorCode, std::string>>{
             {zorl_tun::TunErrorCode::helper_missing, "HELPER_MISSING"},
             {zorl_tun::TunErrorCode::timeout, "TUN_ERROR"}}) {
        SCOPED_TRACE(code);
        TunRig rig;
        ASSERT_TRUE(connection::connect(rig.m(), tun_profile(), kNodes));
        rig.backend().refuse_stop = tun;
        auto refused = connection::disconnect(rig.m());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), code);
        EXPECT_EQ(refused.error().message(), "停止被拒绝");
        EXPECT_EQ(refused.error().reason(), "");
        EXPECT_EQ(refused.error().hint(), "先重试断开；仍然失败就用「重置网络」清掉残留。");
        EXPECT_EQ(rig.m().state().code, code);
        EXPECT_TRUE(rig.m().is_tun_mode());  // the next disconnect takes the same branch
        rig.backend().refuse_stop.reset();
        auto idle = connection::disconnect(rig.m());
        ASSERT_TRUE(idle) << idle.error().message();
        EXPECT_FALSE(rig.backend().reply().has_value());
    }
}

TEST(DisconnectTun, AStopThatThrowsIsRecordedAndTheNextDisconnectFinishes) {
    TunRig rig;
    ASSERT_TRUE(connection::connect(rig.m(), tun_profile(), kNodes));
    // Unlike a refusal, which comes back as an error value, this stop raises an exception. It is
    // reported as INTERNAL with the exception's text.
    rig.backend().throw_on_stop = true;
    auto broken = connection::disconnect(rig.m());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code(), "INTERNAL");
    EXPECT_EQ(broken.error().message(), "停止线程异常：pipe broke");
    EXPECT_EQ(rig.m().state().kind, Kind::failed);
    // The mode has to survive the failure, because it leads the next disconnect back to the tunnel
    // that is still to be stopped.
    EXPECT_TRUE(rig.m().is_tun_mode());
    rig.backend().throw_on_stop = false;
    ASSERT_TRUE(connection::disconnect(rig.m()));
    EXPECT_FALSE(rig.backend().reply().has_value());
}

TEST(DisconnectTun, WhileIdleStopsATunnelTheStateDidNotShowOrDoesNothing) {
    zorl::test::LogCapture logs;
    TunRig rig;
    // Nothing runs: one idle event, no stop, nothing logged.
    ASSERT_TRUE(connection::disconnect(rig.m()));
    EXPECT_EQ(rig.kinds(), std::vector{Kind::idle});
    EXPECT_EQ(rig.backend().stops.load(), 0);
    EXPECT_TRUE(messages(logs).empty());

    // The service runs a tunnel of this client that the state does not show (a client
    // that has just started: the session has not looked for one yet).
    TunRig restarted;
    // Started on the backend directly, bypassing connect, so the client's own state stays idle
    // while a tunnel runs.
    ASSERT_TRUE(restarted.backend().start(R"({"outbounds":[{"type":"direct","tag":"direct"}]})"));
    ASSERT_TRUE(connection::disconnect(restarted.m()));
    EXPECT_EQ(restarted.kinds(), (std::vector{Kind::disconnecting, Kind::idle}));
    EXPECT_FALSE(restarted.backend().reply().has_value());
    // Both rigs write to the same capture. It was empty after the first disconnect, so this line
    // can only come from the second rig.
    EXPECT_EQ(messages(logs).back(), "已断开");
}

TEST(TunWatch, TakesOverATunnelTheServiceRunsAfterARestart) {
    zorl::test::LogCapture logs;
    TunRig rig;
    const auto started = rig.backend().start(kNodes);
    ASSERT_TRUE(started);
    const zorl::test::Recorder& rec = rig.recorder();

    // While a connect holds the operation lock nothing happens, not even a status request.
    {
        // The permit is held by the very thread that calls the watch, so the watch has to give up
        // when the lock is taken; waiting for it would hang the test. The inner block releases the
        // permit before the next watch.
        auto permit = rig.m().op_lock().acquire();
        connection::watch_tun_exit(rig.m(), std::nullopt);
        EXPECT_EQ(rig.backend().statuses.load(), 0);
    }
    // The profile supplies what the service's reply does not: the id "t1" for the state and the
    // configuration from which the selector tag "proxy" is found.
    connection::watch_tun_exit(rig.m(), connection::ActiveProfile{"t1", kNodes});
    const auto snap = rig.m().snapshot();
    EXPECT_EQ(snap.state,
              ConnectionState::connected("t1", started->pid, started->since, std::nullopt));
    ASSERT_TRUE(snap.uptime_seconds);
    EXPECT_GE(*snap.uptime_seconds, 90u);
    EXPECT_TRUE(rig.m().is_tun_mode());
    EXPECT_FALSE(rig.m().sampler_running());  // no traffic for a taken-over connection
    EXPECT_EQ(rig.m().with_record([](ConnectionRecord& r) { return r.selector_tag; }), "proxy");
    // Taking over publishes connected once, with no connecting before it, since this client
    // started nothing.
    ASSERT_EQ(rec.seen().size(), 1u);
    EXPECT_EQ(rec.seen()[0], snap);
    EXPECT_TRUE(has_line(
        logs, fmt::format("对账：服务端确认隧道在跑，接手已连接状态 pid={}", started->pid)));

    // A second watch while connected only confirms: no event.
    connection::watch_tun_exit(rig.m(), std::nullopt);
    EXPECT_EQ(rec.seen().size(), 1u);

    // The tunnel's kernel dies: the next watch brings the state back to idle.
    rig.backend().kill_kernel();
    connection::watch_tun_exit(rig.m(), std::nullopt);
    EXPECT_EQ(rig.m().state().kind, Kind::idle);
    EXPECT_FALSE(rig.m().is_tun_mode());
    EXPECT_EQ(rec.seen().back().state.kind, Kind::idle);
    const auto lines = messages(logs);
    // Either line is accepted, as the dead kernel may be reported as a tunnel that is gone or as a
    // backend that exited with runtime_exited.
    EXPECT_TRUE(has_line(logs, "后台隧道已被外部停止，连接状态回到未连接") ||
                has_line(logs, "TUN 后端已退出（runtime_exited），连接状态回到未连接"));
}

TEST(TunWatch, WithoutAnActiveProfileOrWithAStartUnderWay) {
    TunRig rig;
    const auto started = rig.backend().start(kNodes);
    ASSERT_TRUE(started);
    {
        // A connect is starting a tunnel: no take-over.
        auto ticket = rig.session().record_intent("other");
        connection::watch_tun_exit(rig.m(), std::nullopt);
        EXPECT_EQ(rig.m().state().kind, Kind::idle);
        // Without this the next watch would hold back as well, and the take-over below would not
        // happen.
        rig.session().clear_intent(ticket);
    }
    connection::watch_tun_exit(rig.m(), std::nullopt);
    // Without a profile the take-over still succeeds, but the configuration id is empty and no
    // selector tag is known.
    EXPECT_EQ(rig.m().state(),
              ConnectionState::connected("", started->pid, started->since, std::nullopt));
    EXPECT_EQ(rig.m().with_record([](ConnectionRecord& r) { return r.selector_tag; }),
              std::nullopt);
}

TEST(TunWatch, FollowsAConnectedTunnelAndLeavesSystemProxyAlone) {
    TunRig rig;
    ASSERT_TRUE(connection::connect(rig.m(), tun_profile(), kNodes));
    const auto reply = rig.backend().reply();
    // A recorded connection without a start time gets the tunnel's, silently.
    rig.m().with_record([](ConnectionRecord& r) {
        // An empty start time together with a wrong pid shows that the watch corrects both from
        // the tunnel's status, not just the missing one.
        r.state.since.clear();
        r.state.pid = 1;
    });
    // Counted after the record was altered and before the watch, so an equal count afterwards
    // proves that the correction raised no event.
    const auto published = rig.recorder().seen().size();
    connection::watch_tun_exit(rig.m(), std::nullopt);
    EXPECT_EQ(rig.m().state().pid, reply->pid);
    EXPECT_EQ(rig.m().state().since, reply->since);
    EXPECT_EQ(rig.recorder().seen().size(), published);

    // A system-proxy connection is never touched.
    rig.m().with_record([](ConnectionRecord& r) { r.mode = ConnectMode::system_proxy; });
    rig.backend().kill_kernel();
    // Read after the kernel is killed. An unchanged count shows that the watch returned on seeing
    // the mode, before asking the service, and so the dead kernel does not affect the state.
    const auto statuses = rig.backend().statuses.load();
    connection::watch_tun_exit(rig.m(), std::nullopt);
    EXPECT_EQ(rig.m().state().kind, Kind::connected);
    EXPECT_EQ(rig.backend().statuses.load(), statuses);
}

}  // namespace
}  // namespace zorl_cli

namespace zorl_cli {
namespace {

// Shut-down of a TUN connection: the tunnel stop with its 10 s limit, the post-stop hook and
// the DNS flush each run whatever the step before gave (a refusal or a step that throws), and
// the state ends idle without an event.
TEST(ShutdownTun, EveryStepRunsWhateverTheOneBeforeGave) {
    // Each case arms at most one failure in the backend, after the connect has succeeded, so that
    // only the shutdown meets it.
    struct Case {
        const char* name;
        std::function<void(zorl::test::ScriptedTunBackend&)> arm;
    };
    const std::vector<Case> cases = {
        {"all succeed", [](zorl::test::ScriptedTunBackend&) {}},
        {"stop refused",
         [](zorl::test::ScriptedTunBackend& b) {
             b.refuse_stop = zorl_tun::TunErrorCode::timeout;
         }},
        {"stop throws", [](zorl::test::ScriptedTunBackend& b) { b.throw_on_stop = true; }},
        {"hook fails", [](zorl::test::ScriptedTunBackend& b) { b.post_stop_fails = true; }},
        {"hook throws", [](zorl::test::ScriptedTunBackend& b) { b.throw_on_post_stop = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TunRig rig(zorl::test::connect_options());
        ASSERT_TRUE(connection::connect(rig.m(), tun_profile(), kNodes));
        // The connect has already published its events. Shutdown must add none to this count.
        const auto published = rig.recorder().seen().size();
        const int stops = rig.backend().stops.load();
        c.arm(rig.backend());
        rig.m().shutdown();
        // A refused or throwing stop still counts as one attempt, and shutdown does not try again.
        EXPECT_EQ(rig.backend().stops.load(), stops + 1);
        EXPECT_EQ(rig.backend().stop_limit_ms.load(), 10'000);
        // The hook and the flush are compared with exactly 1 rather than with an earlier count, so
        // the connect before must not have caused either.
        EXPECT_EQ(rig.backend().post_stops.load(), 1);
        EXPECT_EQ(rig.backend().flushes.load(), 1);
        EXPECT_EQ(rig.m().state(), ConnectionState::idle());
        EXPECT_FALSE(rig.m().is_tun_mode());
        EXPECT_EQ(rig.recorder().seen().size(), published);
        // Cleared while the rig still exists, so that a stop made during its teardown does not
        // meet the armed refusal or exception.
        rig.backend().refuse_stop.reset();
        rig.backend().throw_on_stop = false;
    }
}

}  // namespace
}  // namespace zorl_cli
