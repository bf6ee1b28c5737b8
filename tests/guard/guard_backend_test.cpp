// The guard's view of the Windows proxy settings, on a private registry key, and the
// loopback probe behind the clean-up of a proxy that no readable lease accounts for.
#include "src/proxy/guard/guard_backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/proxy/guard/loopback_probe.hpp"
#include "tests/proxy/proxy_test_support.hpp"
#include "tests/support/http_test_server.hpp"

namespace zorl_cli_proxy_guard {
namespace {

namespace proxy = zorl_cli::proxy;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using zorl::test::dword_value;
using zorl::test::NotifyLog;
using zorl::test::settings_at;
using zorl::test::sz_value;
using zorl::test::TestKey;

// Drives the guard's backend and its loopback probe through their public calls. The fixture cases
// follow one path: put values in the key, call the backend, then read back its answer, the key or
// the notification log. The probe cases need no registry, so they are plain tests of port parsing,
// port ownership and a real connection attempt.
class WindowsGuardBackendTest : public ::testing::Test {
  protected:
    TestKey key_{L"guard"};
    NotifyLog notified_;
    // Must stay declared after `key_` and `notified_`: members are initialised in declaration
    // order, and `settings_at` is given both.
    WindowsGuardBackend backend_{settings_at(key_, notified_)};
};

TEST_F(WindowsGuardBackendTest, TheEndpointIsInUseOnlyWhenSwitchedOnAndExactlyEqual) {
    struct Case {
        std::optional<std::uint32_t> enable;
        std::string server;
        std::optional<std::string> current;
        bool in_use;
    };
    // `current` is the server text when ProxyEnable is 1 and the text is not empty, otherwise
    // none. `in_use` also needs that text to equal the endpoint byte for byte: the per-protocol
    // list and the value with a trailing space are both current, yet neither counts as the guard's
    // endpoint.
    const Case cases[] = {
        {1, "127.0.0.1:17890", "127.0.0.1:17890", true},
        {0, "127.0.0.1:17890", std::nullopt, false},
        {std::nullopt, "127.0.0.1:17890", std::nullopt, false},
        {1, "http=127.0.0.1:17890;https=127.0.0.1:17890",
         "http=127.0.0.1:17890;https=127.0.0.1:17890", false},
        {1, "127.0.0.1:17890 ", "127.0.0.1:17890 ", false},
        {1, "", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        // The cases share one key, so an absent ProxyEnable has to be removed; otherwise the third
        // case would just see the second one's 0 again.
        if (c.enable)
            key_.put(L"ProxyEnable", dword_value(*c.enable));
        else
            key_.remove(L"ProxyEnable");
        key_.put(L"ProxyServer", sz_value(c.server));
        const auto current = backend_.read_current();
        ASSERT_TRUE(current.has_value()) << current.error();
        EXPECT_EQ(*current, c.current);
        const auto in_use = backend_.endpoint_in_use("127.0.0.1:17890");
        ASSERT_TRUE(in_use.has_value()) << in_use.error();
        EXPECT_EQ(*in_use, c.in_use);
    }
}

TEST_F(WindowsGuardBackendTest, AMissingKeyIsAnErrorOfReadingAndOfTheCheck) {
    const TestKey missing(L"guard-missing", false);
    const WindowsGuardBackend backend(settings_at(missing, notified_));
    ASSERT_FALSE(backend.read_current().has_value());
    EXPECT_THAT(backend.read_current().error(), StartsWith("打开 Internet Settings 失败："));
    // The check passes the reading error on unchanged, so a caller can tell "could not read" from
    // "not in use".
    EXPECT_EQ(backend.endpoint_in_use("127.0.0.1:17890").error(), backend.read_current().error());
    EXPECT_THAT(backend.switch_off().error(), StartsWith("打开 Internet Settings 失败："));
}

TEST_F(WindowsGuardBackendTest, SavedServerOnlyWhenTheSavedProxyWasOn) {
    using proxy::WinPayload;
    EXPECT_EQ(backend_.backup_server(proxy::payload_to_json(WinPayload{1u, "10.0.0.1:3128", {}})),
              "10.0.0.1:3128");
    EXPECT_EQ(backend_.backup_server(proxy::payload_to_json(WinPayload{0u, "10.0.0.1:3128", {}})),
              std::nullopt);
    EXPECT_EQ(backend_.backup_server(proxy::payload_to_json(WinPayload{1u, "", {}})), std::nullopt);
    // A backup that does not parse gives none here, the same answer as a saved proxy that was off;
    // `restore` reports it as an error instead.
    EXPECT_EQ(backend_.backup_server(nlohmann::json("not a payload")), std::nullopt);
}

TEST_F(WindowsGuardBackendTest, RestoreWritesTheSavedValuesBack) {
    // ProxyEnable is 1 before and after, so the changed server and the AutoConfigURL, which this
    // case never puts itself, are what show that the payload was written.
    key_.put(L"ProxyEnable", dword_value(1));
    key_.put(L"ProxyServer", sz_value("127.0.0.1:17890"));
    ASSERT_TRUE(backend_
                    .restore(proxy::payload_to_json(
                        proxy::WinPayload{1u, "10.0.0.1:3128", "http://pac.example/p.pac"}))
                    .has_value());
    EXPECT_EQ(key_.get(L"ProxyEnable"), dword_value(1));
    EXPECT_EQ(key_.get(L"ProxyServer"), sz_value("10.0.0.1:3128"));
    EXPECT_EQ(key_.get(L"AutoConfigURL"), sz_value("http://pac.example/p.pac"));
    // `ElementsAre` also checks order and number: settings-changed comes first, then refresh, once
    // each.
    EXPECT_THAT(notified_.take(),
                ElementsAre(proxy::kOptionSettingsChanged, proxy::kOptionRefresh));

    EXPECT_THAT(backend_.restore(nlohmann::json("x")).error(),
                StartsWith("解析系统代理备份失败："));
}

TEST_F(WindowsGuardBackendTest, SwitchOffTurnsTheProxyOffAndLeavesEveryOtherValueAlone) {
    key_.put(L"ProxyEnable", dword_value(1));
    key_.put(L"ProxyServer", sz_value("127.0.0.1:17890"));
    key_.put(L"ProxyOverride", sz_value("<local>"));
    key_.put(L"AutoConfigURL", sz_value("http://pac.example/p.pac"));
    // Clearing the switch is enough to release the endpoint: with ProxyEnable 0 `endpoint_in_use`
    // answers false even though ProxyServer still names it.
    ASSERT_TRUE(backend_.switch_off().has_value());
    EXPECT_EQ(key_.get(L"ProxyEnable"), dword_value(0));
    EXPECT_EQ(key_.get(L"ProxyServer"), sz_value("127.0.0.1:17890"));
    EXPECT_EQ(key_.get(L"ProxyOverride"), sz_value("<local>"));
    EXPECT_EQ(key_.get(L"AutoConfigURL"), sz_value("http://pac.example/p.pac"));
    EXPECT_THAT(notified_.take(),
                ElementsAre(proxy::kOptionSettingsChanged, proxy::kOptionRefresh));
}

TEST(LoopbackProbe, OnlyAPlainLoopbackEndpointHasAPort) {
    const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
        {"127.0.0.1:7890", 7890},          {"127.0.0.1:+17890", 17890},
        {"127.0.0.1:0", std::nullopt},     {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:65536", std::nullopt}, {"localhost:7890", std::nullopt},
        {"127.0.0.1:7890 ", std::nullopt}, {"http=127.0.0.1:7890", std::nullopt},
        {"127.0.0.2:7890", std::nullopt},
    };
    for (const auto& [server, port] : cases)
        EXPECT_EQ(loopback_endpoint_port(server), port) << server;
}

// The range is 17890 to 17899 with both ends included, tested on each side of both edges. 7890 is
// a valid loopback port in the case above but not one of the client's.
TEST(LoopbackProbe, OnlyTheClientsTenPortsAreItsOwn) {
    for (const auto& [port, own] :
         {std::pair{17889, false}, std::pair{17890, true}, std::pair{17899, true},
          std::pair{17900, false}, std::pair{8080, false}, std::pair{7890, false}})
        EXPECT_EQ(is_client_port(static_cast<std::uint16_t>(port)), own) << port;
}

TEST(LoopbackProbe, TellsAListenerFromAClosedPort) {
    // The listener has to outlive the first probe, since its port only answers while the server is
    // running.
    zorl::test::HttpTestServer listener;
    const ProbeTiming quick{300ms, 20ms};
    EXPECT_TRUE(loopback_listening(listener.port(), quick));
    EXPECT_FALSE(loopback_listening(zorl::test::free_tcp_port(), quick));
}

}  // namespace
}  // namespace zorl_cli_proxy_guard
