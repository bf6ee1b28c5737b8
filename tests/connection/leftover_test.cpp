// What a failed disconnect leaves running is ended by the next connect and by the next
// disconnect, whichever mode they are about: a manager with both the system-proxy parts (the
// real runtime over the stand-in kernel, the real lease over a private key) and a TUN
// session whose backend runs the stand-in kernel as the service would.
#include "src/connection/connect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "tests/connection/tun_rig.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sync.hpp"

namespace zorl_cli {
namespace {

using zorl::test::ConnectRig;
using zorl::test::process_running;
using zorl::test::profile_config;
using zorl::test::sp_profile;
using zorl::test::tun_config;
using zorl::test::tun_profile;
using Kind = ConnectionState::Kind;

const std::string kSpNodes = profile_config({"a", "b"});
const std::string kTunNodes = tun_config({"a", "b"});

// The messages of the connection's log lines since the capture began or was cleared.
std::vector<std::string> connection_lines(const zorl::test::LogCapture& logs) {
    std::vector<std::string> lines;
    for (const auto& r : logs.records_of("zorl_cli_lib::connection")) lines.push_back(r.message);
    return lines;
}

bool has_line(const std::vector<std::string>& lines, std::string_view line) {
    return std::ranges::find(lines, line) != lines.end();
}

class BothModes {
  public:
    explicit BothModes(ProxyRuntimeOptions runtime = {}) {
        zorl_tun::TunSession::Options session_options;
        session_options.confirm_interval = std::chrono::seconds(0);
        session_ = std::make_shared<zorl_tun::TunSession>(tun_, "test", session_options);
        zorl::test::RigParts parts;
        parts.tun = session_;
        parts.runtime = std::move(runtime);
        rig_ = std::make_unique<ConnectRig>(zorl::test::connect_options(), true,
                                            zorl::test::Settings::private_key, std::move(parts));
        rig_->user_settings(0, "10.0.0.1:8080");
        enable_before_ = rig_->value(L"ProxyEnable");
        server_before_ = rig_->value(L"ProxyServer");
    }

    ConnectRig& rig() { return *rig_; }
    zorl_tun::TunSession& session() { return *session_; }
    ConnectionManager& m() { return rig_->m(); }
    zorl::test::ScriptedTunBackend& tun() { return *tun_; }

    // Nothing of either mode runs and the user's settings are exactly as before.
    void expect_nothing_left(std::uint32_t kernel_pid) {
        EXPECT_TRUE(zorl::test::eventually([&] { return !process_running(kernel_pid); }));
        EXPECT_FALSE(rig_->runtime().try_wait());
        EXPECT_FALSE(tun_->reply().has_value());
        EXPECT_EQ(rig_->value(L"ProxyEnable"), enable_before_);
        EXPECT_EQ(rig_->value(L"ProxyServer"), server_before_);
        EXPECT_FALSE(std::filesystem::exists(rig_->lease_file()));
        EXPECT_FALSE(rig_->lease_held());
        EXPECT_FALSE(rig_->guard().run_once().has_value());
    }

  private:
    std::shared_ptr<zorl::test::ScriptedTunBackend> tun_ =
        std::make_shared<zorl::test::ScriptedTunBackend>();
    std::shared_ptr<zorl_tun::TunSession> session_;
    std::unique_ptr<ConnectRig> rig_;
    std::optional<zorl::test::RawValue> enable_before_;
    std::optional<zorl::test::RawValue> server_before_;
};

// A system-proxy disconnect whose restore failed leaves its kernel; a TUN connect stops it
// (the proxy given back from the lease) before the tunnel starts, reports only the tunnel,
// and the next disconnect stops the tunnel.
TEST(Leftovers, AProxyKernelLeftByAFailedDisconnectIsStoppedBeforeATunConnect) {
    BothModes both;
    auto proxy = connection::connect(both.m(), sp_profile("p1"), kSpNodes);
    ASSERT_TRUE(proxy) << proxy.error().message();
    const std::uint32_t kernel = proxy->state.pid;
    both.rig().backend().restore_fails = true;
    auto refused = connection::disconnect(both.m());
    ASSERT_FALSE(refused);
    ASSERT_EQ(refused.error().code(), "PROXY_RESTORE_FAILED");
    ASSERT_TRUE(process_running(kernel));
    both.rig().backend().restore_fails = false;

    auto tunnel = connection::connect(both.m(), tun_profile("t1"), kTunNodes);
    ASSERT_TRUE(tunnel) << tunnel.error().message();
    EXPECT_TRUE(zorl::test::eventually([&] { return !process_running(kernel); }));
    EXPECT_FALSE(both.rig().lease_held());
    EXPECT_EQ(tunnel->state.config_id, "t1");
    EXPECT_EQ(tunnel->proxy_endpoint, std::nullopt);
    // The uptime counts from the service's start time (90 s ago), not the old connection's.
    ASSERT_TRUE(tunnel->uptime_seconds);
    EXPECT_GE(*tunnel->uptime_seconds, 90u);

    zorl::test::LogCapture logs;
    auto idle = connection::disconnect(both.m());
    ASSERT_TRUE(idle) << idle.error().message();
    EXPECT_EQ(idle->state.kind, Kind::idle);
    EXPECT_EQ(logs.records_of("zorl_cli_lib::connection").back().message, "已断开");
    both.expect_nothing_left(kernel);
}

// A system-proxy disconnect whose kernel survived its stop, and the kernel then ended by
// itself: nothing is left to stop, and the TUN connection after it shows nothing of the old
// connection: no proxy endpoint, and an uptime counted from the service's start time.
TEST(Leftovers, ATunConnectAfterAProxyKernelThatSurvivedItsStopCountsItsOwnUptime) {
    BothModes both(zorl::test::quick_stop_runtime());
    auto proxy = connection::connect(both.m(), sp_profile("p1"), kSpNodes);
    ASSERT_TRUE(proxy) << proxy.error().message();
    both.rig().kernel_ignores_termination() = true;
    auto refused = connection::disconnect(both.m());
    ASSERT_FALSE(refused);
    ASSERT_EQ(refused.error().code(), "PROXY_STOP_FAILED");
    both.rig().kernel_ignores_termination() = false;
    ASSERT_TRUE(zorl::test::kill_process(proxy->state.pid));
    ASSERT_FALSE(both.rig().runtime().try_wait());

    auto tunnel = connection::connect(both.m(), tun_profile("t1"), kTunNodes);
    ASSERT_TRUE(tunnel) << tunnel.error().message();
    EXPECT_EQ(tunnel->proxy_endpoint, std::nullopt);
    ASSERT_TRUE(tunnel->uptime_seconds);
    EXPECT_GE(*tunnel->uptime_seconds, 90u);  // the service started it 90 s ago
    const auto published = both.rig().recorder().seen().back();
    EXPECT_EQ(published.state.kind, Kind::connected);
    EXPECT_EQ(published.proxy_endpoint, std::nullopt);
    ASSERT_TRUE(published.uptime_seconds);
    EXPECT_GE(*published.uptime_seconds, 90u);
}

// A system-proxy connect whose kernel never started leaves nothing running but its port in
// the failed record; the TUN connection after it shows no proxy endpoint.
TEST(Leftovers, ATunConnectAfterAFailedSystemProxyStartShowsNoProxyEndpoint) {
    BothModes both;
    const auto blocker = both.rig().dir().path() / L"proxy";  // a file where a folder belongs
    { std::ofstream(blocker) << "x"; }
    auto proxy = connection::connect(both.m(), sp_profile("p1"), kSpNodes);
    ASSERT_FALSE(proxy);
    ASSERT_EQ(proxy.error().code(), "PROXY_START_FAILED");
    ASSERT_TRUE(both.m().snapshot().proxy_endpoint.has_value());
    std::filesystem::remove(blocker);

    auto tunnel = connection::connect(both.m(), tun_profile("t1"), kTunNodes);
    ASSERT_TRUE(tunnel) << tunnel.error().message();
    EXPECT_EQ(tunnel->proxy_endpoint, std::nullopt);
    EXPECT_EQ(both.rig().kinds().back(), Kind::connected);
    EXPECT_EQ(both.rig().recorder().seen().back().proxy_endpoint, std::nullopt);
}

// The mirror: a TUN disconnect that failed leaves the tunnel; a system-proxy connect stops it
// first, and the system-proxy disconnect ends with nothing of either mode.
TEST(Leftovers, ATunnelLeftByAFailedDisconnectIsStoppedBeforeASystemProxyConnect) {
    BothModes both;
    auto tunnel = connection::connect(both.m(), tun_profile("t1"), kTunNodes);
    ASSERT_TRUE(tunnel) << tunnel.error().message();
    const std::uint32_t tunnel_pid = tunnel->state.pid;
    both.tun().refuse_stop = zorl_tun::TunErrorCode::timeout;
    auto refused = connection::disconnect(both.m());
    ASSERT_FALSE(refused);
    ASSERT_TRUE(both.tun().reply().has_value());
    both.tun().refuse_stop.reset();

    auto proxy = connection::connect(both.m(), sp_profile("p1"), kSpNodes);
    ASSERT_TRUE(proxy) << proxy.error().message();
    EXPECT_FALSE(both.tun().reply().has_value());
    EXPECT_TRUE(zorl::test::eventually([&] { return !process_running(tunnel_pid); }));
    EXPECT_EQ(proxy->state.config_id, "p1");

    auto idle = connection::disconnect(both.m());
    ASSERT_TRUE(idle) << idle.error().message();
    both.expect_nothing_left(proxy->state.pid);
}

// A disconnect ends every leftover it finds, not only the recorded mode's: here the tunnel
// of a failed TUN disconnect and a system-proxy kernel that runs beside it.
TEST(Leftovers, DisconnectStopsBothAProxyKernelAndATunnel) {
    zorl::test::LogCapture logs;
    BothModes both;
    ASSERT_TRUE(connection::connect(both.m(), tun_profile("t1"), kTunNodes));
    both.tun().refuse_stop = zorl_tun::TunErrorCode::timeout;
    ASSERT_FALSE(connection::disconnect(both.m()));
    both.tun().refuse_stop.reset();
    const std::uint16_t clash = zorl::test::free_tcp_port();
    nlohmann::json config;
    config["outbounds"] = zorl::test::group_of({"a"});
    config["experimental"]["clash_api"] = {
        {"external_controller", "127.0.0.1:" + std::to_string(clash)}, {"secret", "s"}};
    auto kernel = both.rig().runtime().start("p1", config, clash, "s", zorl::test::free_tcp_port());
    ASSERT_TRUE(kernel) << kernel.error();

    auto idle = connection::disconnect(both.m());
    ASSERT_TRUE(idle) << idle.error().message();
    EXPECT_EQ(idle->state.kind, Kind::idle);
    both.expect_nothing_left(kernel->pid);
    const auto lines = connection_lines(logs);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "已断开（system proxy）");
    EXPECT_EQ(lines.back(), "已断开");
}

// A leftover that cannot be stopped fails the connect with the stop's own recorded error,
// and nothing new starts.
TEST(Leftovers, ALeftoverThatCannotBeStoppedStartsNothingNew) {
    BothModes both;
    auto proxy = connection::connect(both.m(), sp_profile("p1"), kSpNodes);
    ASSERT_TRUE(proxy) << proxy.error().message();
    both.rig().backend().restore_fails = true;
    ASSERT_FALSE(connection::disconnect(both.m()));

    auto tunnel = connection::connect(both.m(), tun_profile("t1"), kTunNodes);
    ASSERT_FALSE(tunnel);
    EXPECT_EQ(tunnel.error().code(), "PROXY_RESTORE_FAILED");
    EXPECT_EQ(both.m().state().code, "PROXY_RESTORE_FAILED");
    EXPECT_EQ(both.tun().starts.load(), 0);
    EXPECT_TRUE(process_running(proxy->state.pid));

    both.rig().backend().restore_fails = false;
    ASSERT_TRUE(connection::disconnect(both.m()));
    both.expect_nothing_left(proxy->state.pid);
}

// A TUN start whose reply never came: the service runs the tunnel, but the session holds no
// process for it, and the take-over made at the connect's entry has already found none. The
// failed TUN record still gets the tunnel stop before a system-proxy connect starts anything,
// and each stop names only what it really took down.
TEST(Leftovers, ATunnelWhoseStartReplyNeverCameIsStoppedBeforeASystemProxyConnect) {
    zorl::test::LogCapture logs;
    BothModes both;
    both.tun().start_reply_lost = true;
    auto lost = connection::connect(both.m(), tun_profile("t1"), kTunNodes);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().code(), "TUN_ERROR");
    ASSERT_EQ(both.m().state().code, "TUN_ERROR");
    const auto tunnel = both.tun().reply();
    ASSERT_TRUE(tunnel.has_value());  // the service runs it
    both.tun().start_reply_lost = false;
    ASSERT_FALSE(both.session().reconcile().connected);  // the session knows of none

    logs.clear();
    auto proxy = connection::connect(both.m(), sp_profile("p1"), kSpNodes);
    ASSERT_TRUE(proxy) << proxy.error().message();
    EXPECT_FALSE(both.tun().reply().has_value());
    EXPECT_TRUE(zorl::test::eventually([&] { return !process_running(tunnel->pid); }));
    const auto during_connect = connection_lines(logs);
    EXPECT_TRUE(has_line(during_connect, "已断开"));
    EXPECT_FALSE(has_line(during_connect, "已断开（system proxy）"));

    logs.clear();
    const int stops = both.tun().stops.load();
    auto idle = connection::disconnect(both.m());
    ASSERT_TRUE(idle) << idle.error().message();
    EXPECT_EQ(idle->state.kind, Kind::idle);
    EXPECT_EQ(connection_lines(logs), std::vector<std::string>{"已断开（system proxy）"});
    EXPECT_EQ(both.tun().stops.load(), stops);  // no tunnel was left to stop
    both.expect_nothing_left(proxy->state.pid);
}

// The service of a failed TUN start is gone (stopped or removed): there is nobody to ask and
// nothing that a stop could end, so a system-proxy connect goes on rather than fail on the
// stop that cannot reach the service.
TEST(Leftovers, ASystemProxyConnectGoesOnWhenTheServiceOfAFailedTunStartIsGone) {
    BothModes both;
    both.tun().start_reply_lost = true;
    ASSERT_FALSE(connection::connect(both.m(), tun_profile("t1"), kTunNodes));
    both.tun().start_reply_lost = false;
    both.tun().kill_kernel();  // the service took its tunnel with it
    both.tun().helper_missing = true;
    both.tun().refuse_stop = zorl_tun::TunErrorCode::helper_missing;

    auto proxy = connection::connect(both.m(), sp_profile("p1"), kSpNodes);
    ASSERT_TRUE(proxy) << proxy.error().message();
    EXPECT_EQ(proxy->state.kind, Kind::connected);
    auto idle = connection::disconnect(both.m());
    ASSERT_TRUE(idle) << idle.error().message();
    EXPECT_EQ(idle->state.kind, Kind::idle);
}

// A stop with the record in TUN mode, the session knowing of no tunnel and a proxy leftover
// beside it (the client's own kernel, or the lease holding its lock): the proxy is taken down
// and the tunnel stop is still sent.
TEST(Leftovers, AStopInTunModeSendsTheTunnelStopBesideAProxyLeftover) {
    for (const bool lease : {false, true}) {
        SCOPED_TRACE(lease ? "lease" : "kernel");
        BothModes both;
        both.tun().start_reply_lost = true;
        ASSERT_FALSE(connection::connect(both.m(), tun_profile("t1"), kTunNodes));
        both.tun().start_reply_lost = false;
        ASSERT_TRUE(both.tun().reply().has_value());
        ASSERT_TRUE(both.m().is_tun_mode());

        std::uint32_t kernel_pid = 0;
        if (lease) {
            auto taken = proxy::take_lease(*both.m().lease(), zorl::test::free_tcp_port());
            ASSERT_TRUE(taken) << taken.error();
            ASSERT_TRUE(both.rig().lease_held());
        } else {
            const std::uint16_t clash = zorl::test::free_tcp_port();
            nlohmann::json config;
            config["outbounds"] = zorl::test::group_of({"a"});
            config["experimental"]["clash_api"] = {
                {"external_controller", "127.0.0.1:" + std::to_string(clash)}, {"secret", "s"}};
            auto kernel =
                both.rig().runtime().start("p1", config, clash, "s", zorl::test::free_tcp_port());
            ASSERT_TRUE(kernel) << kernel.error();
            kernel_pid = kernel->pid;
        }

        const int stops = both.tun().stops.load();
        auto idle = connection::disconnect(both.m());
        ASSERT_TRUE(idle) << idle.error().message();
        EXPECT_EQ(idle->state.kind, Kind::idle);
        EXPECT_EQ(both.tun().stops.load(), stops + 1);
        both.expect_nothing_left(kernel_pid);
    }
}

// A quit or a disconnect that comes while a connect is stopping a leftover (the service holds
// the stop's reply) ends that connect as cancelled once the stop is through: no tunnel and no
// kernel is started after it, whichever mode the connect was for.
TEST(Leftovers, AQuitOrDisconnectDuringTheLeftoverStopStartsNothingNew) {
    for (const bool quit : {true, false}) {
        SCOPED_TRACE(quit ? "quit, then a TUN connect" : "disconnect, then a system-proxy connect");
        BothModes both;
        auto tunnel = connection::connect(both.m(), tun_profile("t1"), kTunNodes);
        ASSERT_TRUE(tunnel) << tunnel.error().message();
        both.tun().refuse_stop = zorl_tun::TunErrorCode::timeout;
        ASSERT_FALSE(connection::disconnect(both.m()));
        both.tun().refuse_stop.reset();
        const int starts = both.tun().starts.load();

        auto gate = std::make_shared<zorl::test::Gate>();
        both.tun().stop_gate = gate;
        std::expected<ConnectionSnapshot, AppError> connected;
        std::thread connecting([&] {
            connected = quit ? connection::connect(both.m(), tun_profile("t2"), kTunNodes)
                             : connection::connect(both.m(), sp_profile("p1"), kSpNodes);
        });
        std::optional<std::expected<ConnectionSnapshot, AppError>> down;
        std::thread disconnecting;
        const bool held = zorl::test::eventually([&] { return both.tun().stops_held.load() > 0; });
        if (quit) {
            // What the quit path does first.
            both.m().quitting_flag().exchange(true);
            both.m().cancel_flag().exchange(true);
        } else {
            disconnecting = std::thread([&] { down = connection::disconnect(both.m()); });
            EXPECT_TRUE(zorl::test::eventually([&] { return both.m().cancel_flag().load(); }));
        }
        gate->open();
        connecting.join();
        if (disconnecting.joinable()) disconnecting.join();
        ASSERT_TRUE(held);

        ASSERT_TRUE(connected) << connected.error().message();
        EXPECT_EQ(connected->state.kind, Kind::idle);
        EXPECT_EQ(both.tun().starts.load(), starts);
        EXPECT_EQ(both.rig().runtime().last_pid.load(), 0u);
        if (!quit) {
            ASSERT_TRUE(down.has_value());
            ASSERT_TRUE(*down) << (*down).error().message();
            EXPECT_EQ((*down)->state.kind, Kind::idle);
        }
        EXPECT_EQ(both.m().state().kind, Kind::idle);
        both.expect_nothing_left(tunnel->state.pid);
    }
}

}  // namespace
}  // namespace zorl_cli
