// TUN mode end to end under wine: the client library talks over the real named pipe to the
// stand-in service registered with the service manager, which runs the stand-in kernel with
// the configuration it receives.
#include "src/connection/connect.hpp"

#include <gtest/gtest.h>

#include "tests/connection/tun_rig.hpp"
#include "tests/fixtures/fake_service/harness.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sync.hpp"
#include "zorl-tun/windows/pipe_backend.hpp"

namespace zorl_cli {
namespace {

using zorl::test::process_running;
using zorl::test::tun_config;
using zorl::test::tun_profile;
using Kind = ConnectionState::Kind;

// Node a comes first and is the one a new connection is expected to report; b is the target of the
// switch.
const std::string kNodes = tun_config({"a", "b"});

// A client: its TUN session over the helper's pipe and its connection manager.
class Client {
  public:
    // The session and manager are built anew for each client, so two clients share nothing but the
    // service behind the pipe. The class has no disconnect of its own: a test that wants the
    // tunnel stopped must ask for it.
    Client() {
        zorl_tun::TunSession::Options options;
        options.confirm_interval = std::chrono::seconds(0);
        session_ = std::make_shared<zorl_tun::TunSession>(
            zorl_tun::new_windows_pipe(), std::string(zorl_tun::WindowsPipeBackend::id), options);
        manager_ =
            std::make_shared<ConnectionManager>(session_, *http_client::build(), nullptr, nullptr,
                                                nullptr, zorl::test::connect_options());
        ConnectionManager::new_shared(manager_);
        manager_->on_state_change(recorder_.hook());
    }
    ConnectionManager& m() { return *manager_; }
    zorl::test::Recorder& recorder() { return recorder_; }

  private:
    std::shared_ptr<zorl_tun::TunSession> session_;
    // Declared before manager_ and so destroyed after it, which keeps the state hook's target
    // alive for as long as this client holds the manager.
    zorl::test::Recorder recorder_;
    std::shared_ptr<ConnectionManager> manager_;
};

class TunEndToEnd : public ::testing::Test {
  protected:
    // Registers the service but leaves it stopped, so that a test can choose to start it. A failed
    // ASSERT here makes the framework skip the test body.
    void SetUp() override {
        zorl::test::use_fake_service_identity();
        service_ = std::make_unique<zorl::test::FakeService>();
        ASSERT_TRUE(service_->created());
        service_->script({{"kernel", true}});
    }
    zorl::test::FakeService& service() { return *service_; }

  private:
    // Held by pointer because it must be created after the identity has been set in SetUp.
    std::unique_ptr<zorl::test::FakeService> service_;
};

TEST_F(TunEndToEnd, StartStatusNodeAndDisconnect) {
    zorl::test::LogCapture logs;
    ASSERT_TRUE(service().start());
    Client client;
    auto connected = connection::connect(client.m(), tun_profile(), kNodes);
    ASSERT_TRUE(connected) << connected.error().message();
    EXPECT_EQ(connected->state.kind, Kind::connected);
    const std::uint32_t pid = connected->state.pid;
    EXPECT_TRUE(process_running(pid));
    EXPECT_FALSE(connected->state.since.empty());
    EXPECT_EQ(connected->state.node, "a");
    EXPECT_TRUE(connected->uptime_seconds.has_value());
    // In TUN mode no local proxy is offered to the user, so there is no endpoint to report.
    EXPECT_EQ(connected->proxy_endpoint, std::nullopt);

    // Status and node switching reach the service's kernel.
    connection::watch_tun_exit(client.m(), std::nullopt);
    // Watching a healthy tunnel must change nothing: same state, same kernel process. The empty
    // profile argument means there is nothing to take over.
    EXPECT_EQ(client.m().state().kind, Kind::connected);
    EXPECT_EQ(client.m().state().pid, pid);
    auto switched = connection::switch_node(client.m(), "b");
    ASSERT_TRUE(switched) << switched.error().message();
    EXPECT_EQ(switched->state.node, "b");

    auto idle = connection::disconnect(client.m());
    ASSERT_TRUE(idle) << idle.error().message();
    EXPECT_EQ(idle->state.kind, Kind::idle);
    // Polled, because the process may still be ending when disconnect returns.
    EXPECT_TRUE(zorl::test::eventually([&] { return !process_running(pid); }));
    bool said = false;
    for (const auto& r : logs.records_of("zorl_cli_lib::connection"))
        said = said || r.message == "已断开";
    EXPECT_TRUE(said);
}

TEST_F(TunEndToEnd, ServiceNotRunningIsHelperMissingWithoutAStartRequest) {
    Client client;  // the service is registered but stopped
    auto result = connection::connect(client.m(), tun_profile(), kNodes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "HELPER_MISSING");
    EXPECT_EQ(result.error().hint(), "重新安装应用；仍然不行就重启一次系统。");
    // The missing helper is reported without any request having reached the service.
    EXPECT_TRUE(service().requests().empty());
}

// Seven of the eight codes are the wire code in capitals; internal is the exception and becomes
// TUN_ERROR.
TEST_F(TunEndToEnd, EachRefusalOfTheServiceFoldsIntoAConnectionCode) {
    ASSERT_TRUE(service().start());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bad_request", "BAD_REQUEST"},           {"config_too_large", "CONFIG_TOO_LARGE"},
        {"config_invalid", "CONFIG_INVALID"},     {"config_forbidden", "CONFIG_FORBIDDEN"},
        {"rule_set_missing", "RULE_SET_MISSING"}, {"runtime_missing", "RUNTIME_MISSING"},
        {"tun_start_failed", "TUN_START_FAILED"}, {"internal", "TUN_ERROR"},
    };
    // One client goes through all the cases, so this also shows that a failed state does not block
    // the next connect.
    Client client;
    for (const auto& [wire, code] : cases) {
        SCOPED_TRACE(wire);
        service().script(
            {{"kernel", true},
             {"methods",
              {{"start", {{"reply", "error"}, {"code", wire}, {"message", "拒绝了"}}}}}});
        auto result = connection::connect(client.m(), tun_profile(), kNodes);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), code);
        // The service's own text is passed on unchanged, while the code is translated, and the
        // same code is kept in the manager's state.
        EXPECT_EQ(result.error().message(), "拒绝了");
        EXPECT_EQ(client.m().state().code, code);
    }
    // A kernel that fails in the service is the service's tun_start_failed.
    service().script({{"kernel", true}, {"kernel_script", {{"check_error", "boom"}}}});
    auto failed = connection::connect(client.m(), tun_profile(), kNodes);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "TUN_START_FAILED");
}

// The tunnel ends under the client: its kernel exits, or the service announces that it is
// going away. The exit notice or the next watch brings the state back to idle.
TEST_F(TunEndToEnd, ATunnelThatEndsUnderTheClientBringsTheStateBackToIdle) {
    ASSERT_TRUE(service().start());
    struct Case {
        const char* name;
        nlohmann::json script;        // for the connect
        nlohmann::json script_after;  // once connected (null: unchanged)
        // Used just to build the log line that is looked for at the end.
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"kernel exits",
         {{"kernel", true}, {"kernel_script", {{"exit_after_ms", 3000}}}},
         nullptr,
         "runtime_exited"},
        {"service going away",
         {{"kernel", true}},
         {{"kernel", true},
          {"methods", {{"status", {{"reply", "error"}, {"code", "precondition_failed"}}}}}},
         "helper_shutting_down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case, so the warning of the first case cannot satisfy the second.
        zorl::test::LogCapture logs;
        service().script(c.script);
        Client client;
        auto connected = connection::connect(client.m(), tun_profile(), kNodes);
        ASSERT_TRUE(connected) << connected.error().message();
        // Changed after the connect, so that the connect itself still meets a service that answers
        // status normally.
        if (!c.script_after.is_null()) service().script(c.script_after);
        EXPECT_TRUE(zorl::test::eventually(
            [&] {
                // Called on every poll, since the state may need a watch to move if no exit notice
                // has done it already.
                connection::watch_tun_exit(client.m(), std::nullopt);
                return client.m().state().kind == Kind::idle;
            },
            std::chrono::seconds(15), std::chrono::milliseconds(200)));
        EXPECT_FALSE(client.m().is_tun_mode());
        // The change has to reach the observers as well, not just the manager's own state.
        EXPECT_EQ(client.recorder().seen().back().state.kind, Kind::idle);
        bool warned = false;
        // Either message will do, because the notice and the watch can each be the first to find
        // the tunnel gone.
        for (const auto& r : logs.records_of("zorl_cli_lib::connection"))
            warned =
                warned ||
                r.message == fmt::format("TUN 后端已退出（{}），连接状态回到未连接", c.reason) ||
                r.message == "后台隧道已被外部停止，连接状态回到未连接";
        EXPECT_TRUE(warned);
        // Puts the plain script back, so that the clean-up disconnect and the next case do not
        // meet the scripted status error.
        service().script({{"kernel", true}});
        (void)connection::disconnect(client.m());
    }
}

TEST_F(TunEndToEnd, AClientStartedWhileTheServiceRunsItsTunnelTakesItOver) {
    ASSERT_TRUE(service().start());
    std::uint32_t pid = 0;
    std::string since;
    {
        Client before;  // connects, then goes away without disconnecting
        auto connected = connection::connect(before.m(), tun_profile(), kNodes);
        ASSERT_TRUE(connected) << connected.error().message();
        // Copied out of the inner block, because they are what the second client has to find
        // again.
        pid = connected->state.pid;
        since = connected->state.since;
    }
    // The tunnel belongs to the service, so its kernel must survive the client that started it.
    ASSERT_TRUE(process_running(pid));
    Client after;
    // The new client has no record of the connection; the profile passed here supplies the id "t1"
    // that the state is filed under.
    connection::watch_tun_exit(after.m(), connection::ActiveProfile{"t1", kNodes});
    // Process id and start time are those of the first connection, so the uptime is not restarted.
    // The node is empty, unlike after a normal connect, which reports a.
    EXPECT_EQ(after.m().state(), ConnectionState::connected("t1", pid, since, std::nullopt));
    EXPECT_TRUE(after.m().is_tun_mode());
    // A single change was announced: the client goes directly to connected, with no connecting
    // step in between.
    ASSERT_EQ(after.recorder().seen().size(), 1u);

    // It is a connection like any other: disconnect stops the service's tunnel.
    ASSERT_TRUE(connection::disconnect(after.m()));
    EXPECT_TRUE(zorl::test::eventually([&] { return !process_running(pid); }));
}

}  // namespace
}  // namespace zorl_cli
