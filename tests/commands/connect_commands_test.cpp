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
        lease = std::make_shared<proxy::LeaseHolder>(
            rig.dir.path() / L"user", rig.dir.path() / L"user",
            std::make_shared<proxy::WindowsSystemProxy>(zorl::test::settings_at(key, notify)),
            guard.setup());
        runtime = std::make_shared<WindowsProxyRuntime>(zorl::test::fake_kernel_exe(),
                                                        rig.dir.path() / L"data");
        rig.state->connection = std::make_shared<ConnectionManager>(
            session, rig.state->http, runtime, lease, nullptr, zorl::test::connect_options());
        ConnectionManager::new_shared(rig.state->connection);
    }
    void TearDown() override {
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
