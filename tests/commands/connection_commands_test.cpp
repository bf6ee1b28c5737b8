#include "src/commands/connection_commands.hpp"

#include <gtest/gtest.h>

#include "src/commands/dispatcher.hpp"
#include "src/commands/watchers.hpp"
#include "src/profiles/store.hpp"
#include "tests/commands/command_rig.hpp"
#include "tests/connection/tun_rig.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl_cli::commands {
namespace {

using Kind = ConnectionState::Kind;
using zorl::test::TunRig;

const std::string kConfig = zorl::test::tun_config({"a", "b"});

// A profile store beside a TUN rig whose stand-in service may already run a tunnel.
class ConnectionStatus : public ::testing::Test {
  protected:
    ConnectionStatus() {
        auto opened = ProfileStore::open(dir.path() / L"data");
        EXPECT_TRUE(opened);
        profiles.emplace(std::move(*opened));
    }
    void store_active(const std::string& id) {
        Profile p;
        p.id = id;
        p.name = "甲";
        p.source = FileSource{"profiles/" + id + "/profile.json", "x.json"};
        ASSERT_TRUE(store::write_config(*profiles, id, kConfig));
        ASSERT_TRUE(store::put(*profiles, p));
    }
    ConnectionSnapshot status() { return connection_status(*profiles, manager()); }
    std::shared_ptr<ConnectionManager> manager() {
        // The rig keeps the manager; share it without owning it twice.
        return std::shared_ptr<ConnectionManager>(std::shared_ptr<void>{}, &rig.m());
    }

    zorl::test::TempDir dir;
    std::optional<ProfileStore> profiles;
    TunRig rig;
};

TEST_F(ConnectionStatus, ATunnelTheServiceRunsIsTakenOverForTheActiveProfile) {
    store_active("p1");
    const auto started = rig.backend().start(kConfig);
    ASSERT_TRUE(started);
    const auto snap = status();
    EXPECT_EQ(snap.state,
              ConnectionState::connected("p1", started->pid, started->since, std::nullopt));
    // Published before the reply.
    ASSERT_FALSE(rig.recorder().seen().empty());
    EXPECT_EQ(zorl::test::without_uptime(rig.recorder().seen().back()),
              zorl::test::without_uptime(snap));
}

TEST_F(ConnectionStatus, WithoutAProfileTheTakeOverNamesNone) {
    const auto started = rig.backend().start(kConfig);
    ASSERT_TRUE(started);
    const auto snap = status();
    EXPECT_TRUE(snap.state.is(Kind::connected));
    EXPECT_EQ(snap.state.config_id, "");
    EXPECT_EQ(snap.state.pid, started->pid);
}

TEST_F(ConnectionStatus, ATunnelThatEndedBringsTheStateBackToIdle) {
    auto connected = connection::connect(rig.m(), zorl::test::tun_profile("p1"), kConfig);
    ASSERT_TRUE(connected) << connected.error().message();
    rig.backend().kill_kernel();
    const auto snap = status();
    EXPECT_TRUE(snap.state.is(Kind::idle));
    EXPECT_TRUE(rig.recorder().seen().back().state.is(Kind::idle));
}

TEST_F(ConnectionStatus, NoHelperCallWhenItCannotMatter) {
    const auto started = rig.backend().start(kConfig);
    ASSERT_TRUE(started);
    // A connect (or disconnect, switch, scope change) holds the operation lock.
    {
        rig.m().with_record(
            [](ConnectionRecord& r) { r.state = ConnectionState::connecting("p1"); });
        auto permit = rig.m().op_lock().acquire();
        EXPECT_EQ(status().state, ConnectionState::connecting("p1"));
    }
    // Connected in system-proxy mode.
    rig.m().with_record([](ConnectionRecord& r) {
        r.state = ConnectionState::connected("p1", 5, "", std::nullopt);
        r.mode = ConnectMode::system_proxy;
    });
    EXPECT_EQ(status().state.pid, 5u);
    // The client is quitting.
    rig.m().with_record([](ConnectionRecord& r) {
        r.state = ConnectionState::idle();
        r.mode.reset();
    });
    rig.m().quitting_flag() = true;
    EXPECT_TRUE(status().state.is(Kind::idle));
    EXPECT_EQ(rig.backend().statuses.load(), 0);
    rig.m().quitting_flag() = false;
}

TEST(DisconnectCommand, TheStopsErrorPassesThroughUnchanged) {
    TunRig rig;
    auto connected = connection::connect(rig.m(), zorl::test::tun_profile("p1"), kConfig);
    ASSERT_TRUE(connected) << connected.error().message();
    rig.backend().refuse_stop = zorl_tun::TunErrorCode::internal;
    auto out = disconnect(rig.m());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().hint(), "先重试断开；仍然失败就用「重置网络」清掉残留。");
    const auto snap = rig.m().snapshot();
    EXPECT_TRUE(snap.state.is(Kind::failed));
    EXPECT_EQ(snap.state.code, out.error().code());

    rig.backend().refuse_stop.reset();
    auto again = disconnect(rig.m());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->state.is(Kind::idle));
}

TEST(DisconnectCommand, ThroughTheDispatcherWhileIdle) {
    zorl::test::CommandRig rig;
    // No helper runs in the test prefix: the stop finds nothing and replies idle.
    const auto reply = dispatch(rig.sink, *rig.state, "disconnect", nlohmann::json::object());
    ASSERT_TRUE(reply) << reply.error().dump();
    EXPECT_EQ((*reply)["state"], "idle");
    const auto status =
        dispatch(rig.sink, *rig.state, "connection_status", nlohmann::json::object());
    ASSERT_TRUE(status);
    EXPECT_EQ(
        status->dump(),
        R"({"state":"idle","uptime_seconds":null,"selected_node":null,"proxy_endpoint":null})");
}

}  // namespace
}  // namespace zorl_cli::commands

namespace zorl_cli::commands {
namespace {

// The contexts the set-up starts the watchers with: a wake while idle does nothing, and the
// quitting flag of the state ends both watchers at their next tick.
TEST(WatcherContexts, FollowTheState) {
    zorl::test::CommandRig rig;
    const wake::Context wake_ctx = wake_context(rig.sink, *rig.state);
    const health::Context health_ctx = health_context(*rig.state);
    EXPECT_EQ(wake_ctx.manager, rig.state->connection);
    EXPECT_EQ(health_ctx.manager, rig.state->connection);
    EXPECT_EQ(wake_ctx.period, std::chrono::seconds(5));
    EXPECT_EQ(health_ctx.period, std::chrono::seconds(5));
    EXPECT_TRUE(wake_ctx.profiles && health_ctx.profiles);
    EXPECT_TRUE(health_ctx.check);

    // The connect of the wake repair: a connection that names no profile connects the
    // active one, and there is none.
    auto connected = wake_ctx.connect("");
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().code(), "NOT_FOUND");
    EXPECT_EQ(wake_ctx.connect("nope").error().code(), "NOT_FOUND");

    rig.state->quitting = true;
    EXPECT_TRUE(wake_ctx.quitting());
    wake::Context fast_wake = wake_ctx;
    fast_wake.sleep = [](auto, std::stop_token) { return true; };
    int reads = 0;
    fast_wake.wall_clock = [&reads] {
        ++reads;
        return zorl::base::SystemTime{} + std::chrono::minutes(reads);
    };
    wake::watch(fast_wake);  // the first wake sees the flag and ends
    health::Context fast_health = health_ctx;
    fast_health.sleep = [](auto, std::stop_token) { return true; };
    health::watch(fast_health);  // ends at its first tick
    EXPECT_TRUE(rig.sink.events().empty());
}

}  // namespace
}  // namespace zorl_cli::commands
