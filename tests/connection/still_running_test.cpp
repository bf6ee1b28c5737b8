// The state says idle only once nothing of the connection runs: a connect cancelled in its
// ready wait whose kernel or tunnel would not stop again, and clearing a failure while a
// newer one is recorded.
#include "src/connection/connect.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "tests/connection/tun_rig.hpp"
#include "tests/support/sync.hpp"
#include "tests/tun/scripted_backend.hpp"
#include "tests/support/manual_clock.hpp"

namespace zorl_cli {
namespace {

using namespace std::chrono_literals;
using zorl::test::process_running;
using zorl::test::profile_config;
using zorl::test::sp_profile;
using zorl::test::tun_config;
using zorl::test::tun_profile;
using zorl::test::TunRig;
using Kind = ConnectionState::Kind;

// Runs a connect on a thread of its own once `started` holds, cancels it as a disconnect or
// the quit does (the flag first), and gives its outcome.
template <class Started>
std::expected<ConnectionSnapshot, AppError> cancel_in_ready_wait(
    ConnectionManager& m, const std::function<std::expected<ConnectionSnapshot, AppError>()>& run,
    Started started) {
    std::optional<std::expected<ConnectionSnapshot, AppError>> outcome;
    std::thread connecting([&] { outcome = run(); });
    EXPECT_TRUE(zorl::test::eventually(started, 20s));
    m.cancel_flag().exchange(true);
    connecting.join();
    return *outcome;
}

TEST(CancelInTheReadyWait, ATunnelThatWouldNotStopIsFailedNotIdle) {
    struct Case {
        const char* name;
        std::function<void(zorl::test::ScriptedTunBackend&)> arm;
        std::string code;
        std::string message;
        std::string hint;
    };
    const std::vector<Case> cases = {
        {"service gone", [](auto& b) { b.refuse_stop = zorl_tun::TunErrorCode::helper_missing; },
         "HELPER_MISSING", "停止被拒绝", "先重试断开；仍然失败就用「重置网络」清掉残留。"},
        {"stop timed out", [](auto& b) { b.refuse_stop = zorl_tun::TunErrorCode::timeout; },
         "TUN_ERROR", "停止被拒绝", "先重试断开；仍然失败就用「重置网络」清掉残留。"},
        {"stop ended abnormally", [](auto& b) { b.throw_on_stop = true; }, "INTERNAL",
         "停止线程异常：pipe broke", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TunRig rig;
        rig.backend().kernel_script = {{"start_delay_ms", 60000}};  // never ready
        auto outcome = cancel_in_ready_wait(
            rig.m(),
            [&] {
                return connection::connect(rig.m(), tun_profile(), tun_config({"a", "b"}));
            },
            [&] {
                if (!rig.backend().reply()) return false;
                c.arm(rig.backend());
                return true;
            });
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().code(), c.code);
        EXPECT_EQ(outcome.error().message(), c.message);
        EXPECT_EQ(rig.m().state(), ConnectionState::failed(c.code, c.message, "", c.hint));
        EXPECT_EQ(rig.kinds(), (std::vector{Kind::connecting, Kind::failed}));
        ASSERT_TRUE(rig.backend().reply().has_value());  // the tunnel runs on
        EXPECT_TRUE(process_running(rig.backend().reply()->pid));
        EXPECT_TRUE(rig.m().is_tun_mode());  // the next disconnect stops it

        rig.backend().refuse_stop.reset();
        rig.backend().throw_on_stop = false;
        auto idle = connection::disconnect(rig.m());
        ASSERT_TRUE(idle) << idle.error().message();
        EXPECT_EQ(idle->state.kind, Kind::idle);
        EXPECT_FALSE(rig.backend().reply().has_value());
    }
}

TEST(CancelInTheReadyWait, AProxyKernelThatWouldNotStopIsFailedNotIdle) {
    struct Case {
        const char* name;
        std::function<void(zorl::test::QuickStopRig&)> arm;
        std::function<void(zorl::test::QuickStopRig&)> disarm;
        std::string code;
        std::string hint;
    };
    const std::vector<Case> cases = {
        {"kernel survives its stop", [](auto& r) { r.kernel_ignores_termination() = true; },
         [](auto& r) { r.kernel_ignores_termination() = false; }, "PROXY_STOP_FAILED",
         "重试断开。"},
        {"stop ended abnormally", [](auto& r) { r.runtime().throw_on_stop = true; },
         [](auto& r) { r.runtime().throw_on_stop = false; }, "INTERNAL", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zorl::test::QuickStopRig rig;
        const auto server_before = rig.value(L"ProxyServer");
        auto outcome = cancel_in_ready_wait(
            rig.m(),
            [&] {
                return connection::connect(rig.m(), sp_profile(),
                                           profile_config({"a"}, {{"start_delay_ms", 60000}}));
            },
            [&] {
                if (rig.runtime().last_pid.load() == 0) return false;
                c.arm(rig);
                return true;
            });
        const std::uint32_t pid = rig.runtime().last_pid.load();
        const std::string message =
            c.code == "INTERNAL"
                ? "停止代理内核线程异常：stop broke"
                : fmt::format("代理内核没能停下：进程 pid={} 在 500 毫秒内没有结束", pid);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().code(), c.code);
        EXPECT_EQ(outcome.error().message(), message);
        EXPECT_EQ(rig.m().state(), ConnectionState::failed(c.code, message, "", c.hint));
        EXPECT_EQ(rig.kinds(), (std::vector{Kind::connecting, Kind::failed}));
        EXPECT_TRUE(process_running(pid));
        EXPECT_EQ(rig.m().snapshot().proxy_endpoint,
                  "127.0.0.1:" + std::to_string(rig.mixed_port()));
        EXPECT_EQ(rig.value(L"ProxyServer"), server_before);  // never pointed at the kernel

        c.disarm(rig);
        auto idle = connection::disconnect(rig.m());
        ASSERT_TRUE(idle) << idle.error().message();
        EXPECT_EQ(idle->state.kind, Kind::idle);
        EXPECT_TRUE(zorl::test::eventually([&] { return !process_running(pid); }));
        EXPECT_EQ(rig.value(L"ProxyServer"), server_before);
    }
}

// While clear_failed asks the service whether anything is left, a tray connect records a
// failure with the very same texts over a tunnel it left running: that failure stays.
TEST(ClearFailed, LeavesAFailureWithTheSameTextsRecordedMeanwhile) {
    zorl::test::ManualClock clock;
    auto backend = std::make_shared<zorl::test::ScriptedBackend>();
    auto session = std::make_shared<zorl_tun::TunSession>(backend, "scripted");
    ConnectionOptions options = zorl::test::connect_options();
    options.clock = [&clock] { return clock.now(); };
    ConnectionManager m(session, *http_client::build(), nullptr, nullptr, nullptr, options);
    zorl::test::Recorder recorder;
    m.on_state_change(recorder.hook());

    const auto fail_ready_timeout = [&m] {
        m.with_record([](ConnectionRecord& r) { r.mode = ConnectMode::tun; });
        (void)m.fail("连接", "READY_TIMEOUT", "隧道起来了，但控制口 30 秒内没有响应", "",
                     "重试一次；仍然不行就换一个节点再试。");
    };
    fail_ready_timeout();
    const ConnectionState first = m.state();

    std::atomic<bool> raced{false};
    backend->on_helper_status = [&] {
        if (!raced.exchange(true)) {
            // The tray's connect: it holds the operation lock while it runs.
            auto permit = m.op_lock().acquire();
            clock.advance(2s);
            fail_ready_timeout();
        }
        return zorl_tun::TunResult<zorl_tun::HelperStatus>(zorl_tun::HelperStatus::enabled);
    };
    m.clear_failed();
    ASSERT_TRUE(raced.load());
    EXPECT_EQ(m.state(), first);  // the same texts, but the tray connect's failure
    EXPECT_EQ(m.failed_at(), clock.now());
    EXPECT_TRUE(m.is_tun_mode());
    for (const auto& s : recorder.seen()) EXPECT_EQ(s.state.kind, Kind::failed);

    // With no failure recorded meanwhile and nothing running, the failure is cleared.
    m.clear_failed();
    EXPECT_EQ(m.state().kind, Kind::idle);
    EXPECT_FALSE(m.failed_at().has_value());
}

}  // namespace
}  // namespace zorl_cli
