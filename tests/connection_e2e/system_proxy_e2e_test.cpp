// The system-proxy connection end to end under wine: the client library connects through the
// stand-in kernel and points the prefix's own per-user Internet Settings at the mixed port,
// the lease and the stand-in guard appear, and disconnect puts back exactly what the user had.
// These tests change the whole prefix's proxy settings and run one at a time. Their kernels
// listen on the product's own ports, which the test runs of other build trees on this machine
// pick from too (two picks at once give both the same port, and one kernel ends at its
// start): they hold the machine's lock of those ports.
#include "src/connection/connect.hpp"

#include <gtest/gtest.h>

#include "tests/connection/connect_rig.hpp"
#include "tests/support/machine_lock.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sync.hpp"

namespace zorl_cli {
namespace {

using zorl::test::ConnectRig;
using zorl::test::dword_value;
using zorl::test::process_running;
using zorl::test::profile_config;
using zorl::test::RawValue;
using zorl::test::sp_profile;
using zorl::test::sz_value;
using zorl::test::TestKey;
using Kind = ConnectionState::Kind;

const std::wstring kSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const std::vector<std::wstring> kValues = {L"ProxyEnable", L"ProxyServer", L"AutoConfigURL",
                                           L"ProxyOverride"};

// The user's proxy values as they are, put back when the test ends.
class UserSettings {
  public:
    UserSettings() {
        for (const auto& name : kValues) saved_.emplace_back(name, get(name));
    }
    ~UserSettings() {
        for (const auto& [name, value] : saved_) {
            if (value)
                TestKey::write_raw(kSettings, name, *value);
            else
                TestKey::remove_raw(kSettings, name);
        }
    }
    static std::optional<RawValue> get(const std::wstring& name) {
        return TestKey::read_raw(kSettings, name);
    }
    static void put(const std::wstring& name, const RawValue& v) {
        TestKey::write_raw(kSettings, name, v);
    }
    // The four values now.
    static std::vector<std::optional<RawValue>> now() {
        std::vector<std::optional<RawValue>> out;
        for (const auto& name : kValues) out.push_back(get(name));
        return out;
    }

  private:
    std::vector<std::pair<std::wstring, std::optional<RawValue>>> saved_;
};

ConnectionOptions e2e_options() {
    ConnectionOptions o = zorl::test::connect_options();
    o.mixed_first = 17890;  // the product's own range
    o.mixed_last = 17899;
    return o;
}

TEST(SystemProxyEndToEnd, ConnectPointsTheUsersSettingsAtTheKernelAndDisconnectGivesThemBack) {
    const zorl::test::MachineLock ports(zorl::test::kClientPortsLock);
    ASSERT_TRUE(ports.held());
    UserSettings restore;
    // A user's own earlier proxy, with an automatic configuration script.
    UserSettings::put(L"ProxyEnable", dword_value(1));
    UserSettings::put(L"ProxyServer", sz_value("10.9.8.7:3128"));
    UserSettings::put(L"AutoConfigURL", sz_value("http://wpad.example/proxy.pac"));
    UserSettings::put(L"ProxyOverride", sz_value("<local>"));
    const auto before = UserSettings::now();

    zorl::test::TempDir records;
    const auto guard_record = records.path() / L"guard.txt";
    zorl::test::ScopedEnv record_env(L"ZORL_FAKE_GUARD_RECORD", guard_record.wstring());
    ConnectRig rig(e2e_options(), true, zorl::test::Settings::user);

    auto connected = connection::connect(rig.m(), sp_profile(), profile_config({"a", "b"}));
    ASSERT_TRUE(connected) << connected.error().message();
    ASSERT_TRUE(connected->proxy_endpoint);
    const std::string endpoint = *connected->proxy_endpoint;
    EXPECT_TRUE(endpoint.starts_with("127.0.0.1:1789"));
    EXPECT_EQ(UserSettings::get(L"ProxyServer"), sz_value(endpoint));
    EXPECT_EQ(UserSettings::get(L"ProxyEnable"), dword_value(1));
    EXPECT_EQ(UserSettings::get(L"AutoConfigURL"), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(rig.lease_file()));
    EXPECT_FALSE(zorl::test::wait_for_lines(guard_record, 1).empty());  // the guard ran
    EXPECT_TRUE(rig.guard().run_once().has_value());
    const std::uint32_t pid = connected->state.pid;
    EXPECT_TRUE(process_running(pid));
    // The mixed port is served by the kernel the client started.
    EXPECT_TRUE(zorl::test::loopback_connects(
        static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.find(':') + 1)))));

    auto idle = connection::disconnect(rig.m());
    ASSERT_TRUE(idle) << idle.error().message();
    EXPECT_EQ(idle->state.kind, Kind::idle);
    EXPECT_EQ(UserSettings::now(), before);
    EXPECT_FALSE(std::filesystem::exists(rig.lease_file()));
    EXPECT_FALSE(rig.guard().run_once().has_value());
    EXPECT_TRUE(zorl::test::eventually([&] { return !process_running(pid); }));
}

TEST(SystemProxyEndToEnd, FailedConnectsLeaveNothingRunningAndTheSettingsAsTheyWere) {
    const zorl::test::MachineLock ports(zorl::test::kClientPortsLock);
    ASSERT_TRUE(ports.held());
    struct Case {
        const char* name;
        nlohmann::json script;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"kernel exits", {{"refuse_bind", "controller"}}, "TUN_EXITED"},
        {"never ready", {{"start_delay_ms", 60000}}, "READY_TIMEOUT"},
        {"node dead", {{"delays", {{"a", "error"}, {"b", "error"}}}}, "NODE_UNREACHABLE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserSettings restore;
        UserSettings::put(L"ProxyEnable", dword_value(0));
        UserSettings::put(L"ProxyServer", sz_value("10.9.8.7:3128"));
        const auto before = UserSettings::now();
        auto options = e2e_options();
        options.ready_timeout = std::chrono::seconds(2);
        ConnectRig rig(options, true, zorl::test::Settings::user);
        auto result =
            connection::connect(rig.m(), sp_profile(), profile_config({"a", "b"}, c.script));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), c.code);
        EXPECT_EQ(rig.m().state().kind, Kind::failed);
        EXPECT_TRUE(zorl::test::eventually(
            [&] { return !process_running(rig.runtime().last_pid.load()); }));
        EXPECT_EQ(UserSettings::now(), before);
        EXPECT_FALSE(std::filesystem::exists(rig.lease_file()));
    }
}

}  // namespace
}  // namespace zorl_cli
