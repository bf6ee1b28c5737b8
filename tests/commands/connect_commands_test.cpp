// The connect commands and the connect-mode change against the real profile store in a
// temporary data folder, the stand-in kernel, a private Internet Settings key and a TUN
// session whose backend starts the stand-in kernel as the service would.
#include "src/commands/connect_commands.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "src/commands/dispatcher.hpp"
#include "src/commands/profile_commands.hpp"
#include "tests/commands/command_rig.hpp"
#include "tests/connection/tun_rig.hpp"
#include "tests/support/sync.hpp"

namespace zorl_cli {
namespace {

using Json = nlohmann::ordered_json;
using Kind = ConnectionState::Kind;
using zorl::test::profile_config;
using zorl::test::tun_config;

// Both connect modes work: the real runtime with the stand-in kernel and the lease over a
// private key for system-proxy mode, the scripted service for TUN mode.
class ConnectCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        zorl::test::use_test_identity();
        ASSERT_TRUE(rig.state);
        backend = std::make_shared<zorl::test::ScriptedTunBackend>();
        zorl_tun::TunSession::Options options;
        options.confirm_interval = std::chrono::seconds(0);
        auto session = std::make_shared<zorl_tun::TunSession>(backend, "test", options);
        proxy_backend = std::make_shared<zorl::test::ScriptedProxyBackend>(
            zorl::test::settings_at(key, notify));
        lease = std::make_shared<proxy::LeaseHolder>(
            rig.dir.path() / L"user", rig.dir.path() / L"user", proxy_backend, guard.setup());
        // The real runtime, whose kernel can be made to survive its stop.
        ProxyRuntimeOptions runtime_options;
        runtime_options.stop_grace = std::chrono::milliseconds(1000);
        runtime_options.end_wait = std::chrono::milliseconds(500);
        runtime_options.terminate = [ignore = kernel_ignores_termination](HANDLE process) {
            if (!*ignore)
                zorl::base::process::end_process(process, std::chrono::milliseconds(0),
                                                 std::chrono::milliseconds(0));
        };
        runtime = std::make_shared<WindowsProxyRuntime>(
            zorl::test::fake_kernel_exe(), rig.dir.path() / L"data", std::move(runtime_options));
        rig.state->connection = std::make_shared<ConnectionManager>(
            session, rig.state->http, runtime, lease, nullptr, zorl::test::connect_options());
        ConnectionManager::new_shared(rig.state->connection);
    }
    void TearDown() override {
        *kernel_ignores_termination = false;
        if (rig.state) rig.state->connection->shutdown();
        if (runtime) runtime->stop();
    }

    // A profile with these nodes in the given mode, stored with its configuration.
    Profile add(std::string id, ConnectMode mode, std::optional<std::string> node = std::nullopt,
                std::optional<std::string> config = tun_config({"a", "b"})) {
        auto p = rig.add(std::move(id), "配置", 1, config);
        p.connect_mode = mode;
        p.current_node = std::move(node);
        EXPECT_TRUE(store::put(rig.store(), p));
        return p;
    }
    Profile stored(const std::string& id) { return **store::get(rig.store(), id); }
    commands::Outcome call(const std::string& name, const nlohmann::json& args) {
        return commands::dispatch(rig.sink, *rig.state, name, args);
    }
    std::size_t profile_events() const {
        std::size_t n = 0;
        for (const auto& [name, payload] : rig.sink.events()) n += name == "profiles-changed";
        return n;
    }
    ConnectionManager& m() { return *rig.state->connection; }

    zorl::test::CommandRig rig;
    zorl::test::TestKey key{L"connect-commands"};
    zorl::test::NotifyLog notify;
    zorl::test::GuardPlace guard{rig.dir.path()};
    std::shared_ptr<zorl::test::ScriptedTunBackend> backend;
    std::shared_ptr<zorl::test::ScriptedProxyBackend> proxy_backend;
    std::shared_ptr<std::atomic<bool>> kernel_ignores_termination =
        std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<proxy::LeaseHolder> lease;
    std::shared_ptr<WindowsProxyRuntime> runtime;
};

TEST_F(ConnectCommands, ConnectResolvesWithTheSnapshotAndRemembersTheNode) {
    add("p1", ConnectMode::system_proxy);
    const auto out = call("connect", {{"id", "p1"}});
    ASSERT_TRUE(out.has_value()) << out.error().dump();
    EXPECT_EQ((*out)["state"], "connected");
    EXPECT_EQ((*out)["config_id"], "p1");
    EXPECT_EQ((*out)["node"], "a");
    EXPECT_TRUE((*out)["proxy_endpoint"].is_string());
    EXPECT_EQ(stored("p1").current_node, "a");

    // Connecting it again answers the running connection without touching its node.
    m().set_selected_node("a");
    const auto again = call("connect", {{"id", "p1"}});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)["pid"], (*out)["pid"]);
    EXPECT_EQ(m().selected_node(), "a");
}

TEST_F(ConnectCommands, RefusalsRejectAndFlowFailuresResolveWithTheFailedSnapshot) {
    add("p1", ConnectMode::system_proxy, "b");
    add("nofile", ConnectMode::system_proxy, std::nullopt, std::nullopt);
    // A configuration whose rule set system-proxy mode cannot serve.
    add("local", ConnectMode::system_proxy, "b",
        profile_config({"a", "b"}, {}, {{"rule_set", {{{"type", "local"}, {"tag", "l"}}}}}));

    const auto unknown = call("connect", {{"id", "nope"}});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(),
              Json(AppError::not_found("这套配置已经不存在了").with_hint("刷新列表。").to_json()));
    EXPECT_EQ(m().state().kind, Kind::idle);

    const auto missing = call("connect", {{"id", "nofile"}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error()["code"], "CONFIG_MISSING");
    EXPECT_EQ(missing.error()["message"], "找不到这套配置的内容");

    const auto failed = call("connect", {{"id", "local"}});
    ASSERT_TRUE(failed.has_value()) << failed.error().dump();
    EXPECT_EQ((*failed)["state"], "failed");
    EXPECT_EQ((*failed)["code"], "RULE_SET_UNSUPPORTED");
    EXPECT_EQ(stored("local").current_node, "b");  // unchanged

    // BUSY leaves the state alone and rejects; the remembered node is not touched.
    m().with_record([](ConnectionRecord& r) { r.state = ConnectionState::connecting("x"); });
    const auto busy = commands::connect_profile(*rig.state, "p1");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code(), "BUSY");
    EXPECT_EQ(stored("p1").current_node, "b");
}

TEST_F(ConnectCommands, ARememberedNodeNoLongerInTheConfigurationIsNotPreselected) {
    add("p1", ConnectMode::tun, "gone");
    m().set_selected_node("b");
    auto connected = commands::connect_profile(*rig.state, "p1");
    ASSERT_TRUE(connected) << connected.error().message();
    EXPECT_EQ(connected->state.node, "a");  // the group's own member
    EXPECT_EQ(stored("p1").current_node, "a");
}

TEST_F(ConnectCommands, ConnectActiveNeedsAnActiveProfile) {
    auto none = commands::connect_active(*rig.state);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code(), "NOT_FOUND");
    EXPECT_EQ(none.error().message(), "还没有选中配置");
    EXPECT_EQ(none.error().hint(), "打开主界面，选一套配置再连接。");
    add("p1", ConnectMode::tun);  // the first stored profile becomes active
    auto connected = commands::connect_active(*rig.state);
    ASSERT_TRUE(connected) << connected.error().message();
    EXPECT_EQ(connected->state.config_id, "p1");

    const auto active = commands::active_profile_config(rig.store());
    ASSERT_TRUE(active);
    EXPECT_EQ(active->id, "p1");
    EXPECT_EQ(active->config_text, *store::read_config(rig.store(), "p1").value());
}

TEST_F(ConnectCommands, ModeChangeOfAProfileThatIsNotConnected) {
    add("p1", ConnectMode::tun);
    add("p2", ConnectMode::tun);
    // The same mode: the snapshot, nothing stored, no event.
    auto same = call("profile_set_connect_mode", {{"id", "p1"}, {"mode", "tun"}});
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(profile_events(), 0u);

    // Another profile is connected: it goes on, the change is stored.
    ASSERT_TRUE(commands::connect_profile(*rig.state, "p2"));
    auto other = call("profile_set_connect_mode", {{"id", "p1"}, {"mode", "system_proxy"}});
    ASSERT_TRUE(other.has_value()) << other.error().dump();
    EXPECT_EQ((*other)["state"], "connected");
    EXPECT_EQ((*other)["config_id"], "p2");
    EXPECT_EQ(stored("p1").connect_mode, ConnectMode::system_proxy);
    EXPECT_EQ(profile_events(), 1u);

    // A failed state is cleared to idle.
    ASSERT_TRUE(connection::disconnect(m()));
    m().fail("连接", "TUN_ERROR", "x", "", "");
    auto cleared = call("profile_set_connect_mode", {{"id", "p1"}, {"mode", "tun"}});
    ASSERT_TRUE(cleared.has_value());
    EXPECT_EQ((*cleared)["state"], "idle");
    EXPECT_EQ(stored("p1").connect_mode, ConnectMode::tun);

    // While a connect runs: BUSY, nothing stored.
    m().with_record([](ConnectionRecord& r) { r.state = ConnectionState::connecting("p2"); });
    auto busy = call("profile_set_connect_mode", {{"id", "p1"}, {"mode", "system_proxy"}});
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error()["code"], "BUSY");
    EXPECT_EQ(stored("p1").connect_mode, ConnectMode::tun);
    auto unknown = call("profile_set_connect_mode", {{"id", "nope"}, {"mode", "tun"}});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error()["code"], "NOT_FOUND");
}

// The connected profile is moved over by disconnecting and connecting in the new mode, in
// each direction; a reconnect that fails puts the old mode back.
TEST_F(ConnectCommands, ModeChangeWhileConnectedReconnectsInTheNewMode) {
    add("p1", ConnectMode::system_proxy);
    ASSERT_TRUE(commands::connect_profile(*rig.state, "p1"));
    ASSERT_TRUE(lease->holds_lock());

    auto to_tun = call("profile_set_connect_mode", {{"id", "p1"}, {"mode", "tun"}});
    ASSERT_TRUE(to_tun.has_value()) << to_tun.error().dump();
    EXPECT_EQ((*to_tun)["state"], "connected");
    EXPECT_TRUE((*to_tun)["proxy_endpoint"].is_null());
    EXPECT_TRUE(m().is_tun_mode());
    EXPECT_FALSE(lease->holds_lock());  // the system proxy was given back
    EXPECT_EQ(stored("p1").connect_mode, ConnectMode::tun);
    EXPECT_EQ(profile_events(), 1u);

    auto to_proxy = call("profile_set_connect_mode", {{"id", "p1"}, {"mode", "system_proxy"}});
    ASSERT_TRUE(to_proxy.has_value()) << to_proxy.error().dump();
    EXPECT_EQ((*to_proxy)["state"], "connected");
    EXPECT_TRUE((*to_proxy)["proxy_endpoint"].is_string());
    EXPECT_FALSE(backend->reply().has_value());  // the tunnel was stopped
    EXPECT_EQ(profile_events(), 2u);

    // Back to TUN with the helper service missing: a failed snapshot, the old mode again.
    backend->helper_missing = true;
    auto refused = call("profile_set_connect_mode", {{"id", "p1"}, {"mode", "tun"}});
    ASSERT_TRUE(refused.has_value()) << refused.error().dump();
    EXPECT_EQ((*refused)["state"], "failed");
    EXPECT_EQ((*refused)["code"], "HELPER_MISSING");
    EXPECT_EQ(stored("p1").connect_mode, ConnectMode::system_proxy);
    EXPECT_EQ(profile_events(), 4u);

    // A state connected with no profile id (taken over) counts as this profile's.
    backend->helper_missing = false;
    ASSERT_TRUE(commands::connect_profile(*rig.state, "p1"));
    m().with_record([](ConnectionRecord& r) { r.state.config_id.clear(); });
    auto taken = call("profile_set_connect_mode", {{"id", "p1"}, {"mode", "tun"}});
    ASSERT_TRUE(taken.has_value()) << taken.error().dump();
    EXPECT_EQ((*taken)["config_id"], "p1");
    EXPECT_TRUE(m().is_tun_mode());
}

// A mode change of a profile that is not connected clears a failure only when nothing is
// left running: after a failed disconnect (the restore, or the kernel's stop, or the tunnel
// stop) and after a TUN start whose reply never came, the page and the tray go on showing the
// failure instead of "未连接". Once nothing runs, the change clears it.
TEST_F(ConnectCommands, AModeChangeKeepsAFailureThatLeftSomethingRunning) {
    add("p1", ConnectMode::system_proxy);
    add("t1", ConnectMode::tun);
    add("x", ConnectMode::tun);
    ConnectMode x_mode = ConnectMode::tun;
    // Changes the mode of "x", which is never connected, and gives the reply.
    const auto change_x = [&] {
        x_mode = x_mode == ConnectMode::tun ? ConnectMode::system_proxy : ConnectMode::tun;
        auto reply =
            call("profile_set_connect_mode",
                 {{"id", "x"}, {"mode", x_mode == ConnectMode::tun ? "tun" : "system_proxy"}});
        EXPECT_TRUE(reply.has_value()) << reply.error().dump();
        EXPECT_EQ(stored("x").connect_mode, x_mode);
        return reply.value_or(Json::object());
    };
    const auto expect_kept = [&](std::string_view code) {
        const ConnectionState failed = m().state();
        ASSERT_EQ(failed.code, code);
        const auto reply = change_x();
        EXPECT_EQ(reply.value("state", ""), "failed");
        EXPECT_EQ(reply.value("code", ""), code);
        EXPECT_EQ(reply.value("message", ""), failed.message);
        EXPECT_EQ(m().state(), failed);
    };

    auto proxy = commands::connect_profile(*rig.state, "p1");
    ASSERT_TRUE(proxy) << proxy.error().message();
    const std::uint32_t kernel = proxy->state.pid;
    {
        SCOPED_TRACE("the restore failed: the kernel runs, the proxy points at it");
        proxy_backend->restore_fails = true;
        ASSERT_FALSE(connection::disconnect(m()));
        proxy_backend->restore_fails = false;
        expect_kept("PROXY_RESTORE_FAILED");
        EXPECT_TRUE(lease->holds_lock());
        EXPECT_TRUE(zorl::test::process_running(kernel));
    }
    {
        SCOPED_TRACE("the kernel survived its stop");
        *kernel_ignores_termination = true;
        ASSERT_FALSE(connection::disconnect(m()));
        expect_kept("PROXY_STOP_FAILED");
        EXPECT_FALSE(lease->holds_lock());
        EXPECT_TRUE(runtime->try_wait());
        // It ends by itself: nothing is left, and the next change clears the failure.
        *kernel_ignores_termination = false;
        ASSERT_TRUE(zorl::test::kill_process(kernel));
        EXPECT_EQ(change_x()["state"], "idle");
        EXPECT_EQ(m().state().kind, Kind::idle);
    }

    ASSERT_TRUE(commands::connect_profile(*rig.state, "t1"));
    {
        SCOPED_TRACE("the tunnel stop failed");
        backend->refuse_stop = zorl_tun::TunErrorCode::timeout;
        ASSERT_FALSE(connection::disconnect(m()));
        backend->refuse_stop.reset();
        expect_kept("TUN_ERROR");
        EXPECT_TRUE(backend->reply().has_value());
        ASSERT_TRUE(connection::disconnect(m()));
    }
    {
        SCOPED_TRACE("the reply of the tunnel's start never came");
        backend->start_reply_lost = true;
        auto lost = commands::connect_profile(*rig.state, "t1");
        backend->start_reply_lost = false;
        ASSERT_TRUE(lost) << lost.error().message();
        ASSERT_TRUE(backend->reply().has_value());  // the service runs it
        expect_kept("TUN_ERROR");
        ASSERT_TRUE(connection::disconnect(m()));
        EXPECT_FALSE(backend->reply().has_value());
    }
    {
        SCOPED_TRACE("the service refused the start: nothing runs");
        backend->refuse_start = "tun_start_failed";
        auto refused = commands::connect_profile(*rig.state, "t1");
        backend->refuse_start.reset();
        ASSERT_TRUE(refused) << refused.error().message();
        ASSERT_EQ(refused->state.code, "TUN_START_FAILED");
        EXPECT_EQ(change_x()["state"], "idle");
        EXPECT_EQ(m().state().kind, Kind::idle);
    }
}

TEST_F(ConnectCommands, ConcurrentRenameAndModeChangeLoseNeitherChange) {
    add("p1", ConnectMode::tun);
    for (int i = 0; i < 20; ++i) {
        const std::string name = "名字" + std::to_string(i);
        const ConnectMode mode = i % 2 ? ConnectMode::tun : ConnectMode::system_proxy;
        std::thread renaming(
            [&] { ASSERT_TRUE(commands::rename_profile(*rig.state, "p1", name)); });
        std::thread switching([&] {
            ASSERT_TRUE(commands::profile_set_connect_mode(rig.sink, *rig.state, "p1", mode));
        });
        renaming.join();
        switching.join();
        const Profile now = stored("p1");
        ASSERT_EQ(now.name, name);
        ASSERT_EQ(now.connect_mode, mode);
    }
}

}  // namespace
}  // namespace zorl_cli
