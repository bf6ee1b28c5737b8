// Quitting the real zorl-cli.exe while the page's delay test of 200 nodes runs on a probe
// kernel whose every delay takes 5 s: the quit does not wait for the test, its probe kernel
// is gone, and the program ends within the quit's own limits.
#include <windows.h>

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "tests/support/scoped_env.hpp"
#include "tests/support/sync.hpp"
#include "tests/zorl_cli/program.hpp"

namespace {

using namespace std::chrono_literals;
using program_test::Client;
using program_test::processes_named;
using program_test::ProgramTest;

std::string two_hundred_nodes() {
    nlohmann::json tags = nlohmann::json::array();
    nlohmann::json outbounds = nlohmann::json::array();
    for (int i = 1; i <= 200; ++i) {
        const std::string tag = "节点 " + std::to_string(i);
        tags.push_back(tag);
        outbounds.push_back({{"type", "shadowsocks"}, {"tag", tag}});
    }
    outbounds.insert(outbounds.begin(),
                     {{"type", "selector"}, {"tag", "proxy"}, {"outbounds", tags}});
    outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
    return nlohmann::json{{"outbounds", outbounds}}.dump();
}

TEST_F(ProgramTest, QuitDuringADelayTestOfTwoHundredSlowNodesEndsWithinItsLimits) {
    ASSERT_NO_FATAL_FAILURE(program_test::install_stand_in_kernel());
    zorl::test::ScopedEnv slow(L"FAKE_KERNEL_SCRIPT", L"{\"default_delay\":5000}");

    zorl_cli::Profile p;
    p.id = "p1";
    p.name = "两百个节点";
    p.connect_mode = zorl_cli::ConnectMode::system_proxy;
    ASSERT_NO_FATAL_FAILURE(program_test::store_active_profile(p, two_hundred_nodes()));

    Client client({}, L"zorl-cli-kernel-test.exe");
    auto page = open_page();
    ASSERT_TRUE(page);
    // The page's call of the delay test; the quit cuts it off, so its answer is not checked.
    auto test = std::async(std::launch::async,
                           [&] { return page->try_invoke("nodes_test", R"({"id":"p1"})"); });
    // The probe kernel runs and the delays are under way.
    ASSERT_TRUE(
        zorl::test::eventually([] { return processes_named(L"sing-box.exe") == 1; }, 20s, 100ms));
    std::this_thread::sleep_for(1s);

    // Idle apart from the test: no connect to wait for and nothing to disconnect, so the quit
    // ends well within its 3 s grace for a running connect.
    const auto quit_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(quit(client));
    EXPECT_EQ(client.exit_code(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 3s);
    EXPECT_TRUE(
        zorl::test::eventually([] { return processes_named(L"sing-box.exe") == 0; }, 5s, 100ms));
    // The page's call ends with the program, whatever it answers.
    EXPECT_EQ(test.wait_for(10s), std::future_status::ready);
}

}  // namespace
