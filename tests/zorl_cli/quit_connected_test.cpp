// Quitting the real zorl-cli.exe with a system-proxy connection to the stand-in kernel: the
// proxy settings the user had come back, no kernel is left, and the program exits with 0,
// also when the quit comes while the connect still waits for its kernel. The kernel listens on
// the product's own ports, which the test runs of other build trees on this machine pick from
// too: the test holds the machine's lock of those ports.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/registry.hpp"
#include "base/text.hpp"
#include "tests/shell/raw_http.hpp"
#include "tests/support/machine_lock.hpp"
#include "tests/support/sync.hpp"
#include "tests/zorl_cli/program.hpp"

namespace {

using namespace std::chrono_literals;
namespace registry = zorl::base::registry;
using program_test::Client;
using program_test::processes_named;
using program_test::ProgramTest;

const std::wstring kSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The four proxy values of the user, as raw registry data (none when absent).
std::vector<std::optional<std::vector<std::uint8_t>>> proxy_values() {
    std::vector<std::optional<std::vector<std::uint8_t>>> out;
    auto key = registry::RegKey::open(HKEY_CURRENT_USER, kSettings, KEY_QUERY_VALUE);
    for (const wchar_t* name :
         {L"ProxyEnable", L"ProxyServer", L"AutoConfigURL", L"ProxyOverride"}) {
        std::optional<std::vector<std::uint8_t>> v;
        if (key)
            if (auto value = registry::query_reg_value(key->get(), name))
                v = std::vector<std::uint8_t>(value->data.begin(), value->data.end());
        out.push_back(std::move(v));
    }
    return out;
}

bool proxy_enabled() {
    auto key = registry::RegKey::open(HKEY_CURRENT_USER, kSettings, KEY_QUERY_VALUE);
    if (!key) return false;
    auto value = registry::query_reg_value(key->get(), L"ProxyEnable");
    return value && value->data.size() >= 4 && value->data[0] == 1;
}

std::string config(int start_delay_ms) {
    nlohmann::json c;
    c["outbounds"] =
        nlohmann::json::array({{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", {"香港 01"}}},
                               {{"type", "shadowsocks"}, {"tag", "香港 01"}},
                               {{"type", "direct"}, {"tag", "direct"}}});
    if (start_delay_ms > 0) c["fake_kernel"] = {{"start_delay_ms", start_delay_ms}};
    return c.dump();
}

TEST_F(ProgramTest, QuitTakesASystemProxyConnectionDown) {
    const zorl::test::MachineLock ports(zorl::test::kClientPortsLock);
    ASSERT_TRUE(ports.held());
    ASSERT_NO_FATAL_FAILURE(program_test::install_stand_in_kernel());

    struct Case {
        const char* name;
        int start_delay_ms;  // the kernel answers this late: the quit comes during the connect
    };
    for (const Case& c : {Case{"connected", 0}, Case{"connecting", 30000}}) {
        SCOPED_TRACE(c.name);
        zorl_cli::Profile p;
        p.id = "p1";
        p.name = "测试";
        p.connect_mode = zorl_cli::ConnectMode::system_proxy;
        ASSERT_NO_FATAL_FAILURE(program_test::store_active_profile(p, config(c.start_delay_ms)));
        const auto before = proxy_values();

        const auto starts = browser_starts().size();
        Client client({}, L"zorl-cli-kernel-test.exe");
        auto page = open_page(starts);
        ASSERT_TRUE(page);
        auto connect = std::async(std::launch::async,
                                  [&] { return page->try_invoke("connect", R"({"id":"p1"})"); });
        if (c.start_delay_ms == 0) {
            const auto answer = connect.get();
            ASSERT_TRUE(answer);
            ASSERT_EQ((*answer)["ok"]["state"], "connected") << answer->dump();
            EXPECT_TRUE(proxy_enabled());
            EXPECT_EQ(processes_named(L"sing-box.exe"), 1);
        } else {
            ASSERT_TRUE(zorl::test::eventually([] { return processes_named(L"sing-box.exe") == 1; },
                                               20s, 100ms));
        }

        const auto quit_at = std::chrono::steady_clock::now();
        ASSERT_TRUE(quit(client));
        EXPECT_EQ(client.exit_code(), 0u);
        if (c.start_delay_ms > 0) {
            // The connect gave up within the grace, well before its kernel would answer.
            EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 10s);
            // Its answer, when the page still got it before the client closed the socket, is
            // the connection taken down.
            if (const auto answer = connect.get()) {
                EXPECT_NE(answer->dump().find("idle"), std::string::npos) << answer->dump();
            }
        }
        EXPECT_EQ(proxy_values(), before);
        EXPECT_TRUE(zorl::test::eventually([] { return processes_named(L"sing-box.exe") == 0; },
                                           10s, 100ms));
        TearDown();
    }
}

}  // namespace
