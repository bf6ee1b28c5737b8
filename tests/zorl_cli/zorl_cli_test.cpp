// The real zorl-cli.exe: it serves its page and commands to the window it opens, keeps the
// window hidden at a login-item start, hands a second start over to the running instance,
// and quits cleanly on an exit request. The browser is the stand-in fake_browser, which
// records how it was started.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/known_folders.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "tests/shell/raw_http.hpp"
#include "tests/support/fixture_path.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sync.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/zorl_cli/program.hpp"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using program_test::Client;
using program_test::instance_window;
using program_test::processes_named;
using program_test::ProgramTest;
namespace process = zorl::base::process;

TEST_F(ProgramTest, ServesThePageAndItsCommandsAndQuitsOnAnExitRequest) {
    Client client;
    ASSERT_TRUE(zorl::test::eventually([&] { return !browser_starts().empty(); }, 30s, 100ms));
    // The window is the page in app mode, with the session in its link.
    const auto line = browser_starts().front();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        line, m, std::regex(R"(\[--app=http://127\.0\.0\.1:(\d+)/\?session=([^\]]+)\])")))
        << line;
    EXPECT_THAT(line, HasSubstr("[--window-size=880,620]"));
    const auto port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
    const std::string secret = m[2].str();
    const std::string host = "Host: 127.0.0.1:" + m[1].str();
    const std::string origin = "Origin: http://127.0.0.1:" + m[1].str();

    // The session hand-off sets the cookie.
    auto handoff =
        shell_test::exchange(port, shell_test::request("GET", "/?session=" + secret, {host}));
    ASSERT_TRUE(handoff.header("set-cookie"));
    const std::string cookie =
        "Cookie: " +
        handoff.header("set-cookie")->substr(0, handoff.header("set-cookie")->find(';'));

    const Page page_of{port, m[1].str(), secret, cookie};
    auto invoke = [&](std::string_view name, std::string_view body) {
        return page_of.invoke(name, body);
    };
    const auto info = invoke("app_info", "{}");
    EXPECT_EQ(info["ok"]["name"], "zorl-cli");
    // A failed command's rejection value reaches the page unchanged.
    const auto missing = invoke("profile_select", R"({"id":"no-such-profile"})");
    ASSERT_TRUE(missing.contains("err")) << missing.dump();
    EXPECT_EQ(missing["err"]["code"], "NOT_FOUND");
    EXPECT_EQ(missing["err"].size(), 4u);
    const auto unknown = invoke("no_such_command", "{}");
    EXPECT_TRUE(unknown["err"].is_string()) << unknown.dump();
    // The page and its two assets, with their media types.
    auto get = [&](const std::string& target) {
        return shell_test::exchange(port, shell_test::request("GET", target, {host, cookie}));
    };
    const auto index = get("/");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.header("content-type"), "text/html; charset=utf-8");
    std::smatch script, style;
    ASSERT_TRUE(
        std::regex_search(index.body, script, std::regex(R"re(src="(/assets/[^"]+\.js)")re")));
    ASSERT_TRUE(
        std::regex_search(index.body, style, std::regex(R"re(href="(/assets/[^"]+\.css)")re")));
    EXPECT_EQ(get(script[1].str()).header("content-type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(get(style[1].str()).header("content-type"), "text/css; charset=utf-8");

    // Anything but the window's own page is refused.
    struct Refused {
        const char* name;
        std::string method;
        std::vector<std::string> headers;
    };
    const std::vector<Refused> refused = {
        {"no cookie", "UPGRADE", {host, origin}},
        {"wrong Host", "UPGRADE", {"Host: localhost:" + m[1].str(), origin, cookie}},
        {"wrong Origin", "UPGRADE", {host, "Origin: http://evil.example", cookie}},
        {"no Origin", "UPGRADE", {host, cookie}},
        {"wrong session", "GET", {host, "Cookie: zorl_session=" + std::string(64, '0')}},
    };
    for (const auto& r : refused) {
        if (r.method == "UPGRADE") {
            EXPECT_EQ(shell_test::WsClient(port, r.headers).status(), 403) << r.name;
            continue;
        }
        const auto answer =
            shell_test::exchange(port, shell_test::request(r.method, "/", r.headers));
        EXPECT_EQ(answer.status, 403) << r.name;
    }

    // The tray is there.
    EXPECT_NE(::FindWindowW(L"zorl-cli-tray", nullptr), nullptr);

    // Idle quit: the exit request ends the program at once with code 0.
    ASSERT_TRUE(quit(client));
    EXPECT_EQ(client.exit_code(), 0u);
    const auto err = client.error_output();
    const auto first = err.find("zorl-cli: 收到退出请求，先拆隧道\n");
    const auto last = err.find("zorl-cli: 退出，同步停隧道\n");
    ASSERT_NE(first, std::string::npos) << err;
    ASSERT_NE(last, std::string::npos) << err;
    EXPECT_LT(first, last);
}

TEST_F(ProgramTest, LoginItemStartStaysHiddenUntilASecondStartShowsIt) {
    Client first({L"--autostart"});
    ASSERT_TRUE(zorl::test::eventually([] { return instance_window() != nullptr; }, 30s, 100ms));
    ASSERT_TRUE(zorl::test::eventually(
        [] { return ::FindWindowW(L"zorl-cli-tray", nullptr) != nullptr; }, 30s, 100ms));
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(browser_starts().empty());

    // A second start (even one as a login item) hands over and ends with 0; the first
    // instance shows its window.
    {
        Client second({L"--autostart"});
        ASSERT_TRUE(second.ends_within(20s));
        EXPECT_EQ(second.exit_code(), 0u);
        EXPECT_EQ(second.error_output(), "");
    }
    ASSERT_TRUE(zorl::test::eventually([&] { return browser_starts().size() == 1; }, 10s, 100ms));
    EXPECT_TRUE(first.running());
    ASSERT_TRUE(quit(first));
    EXPECT_EQ(first.exit_code(), 0u);
}

TEST_F(ProgramTest, ASecondStartThatCannotReachTheRunningInstanceSaysSoAndFails) {
    // A running instance that takes its window's messages no more (its thread is stuck).
    const auto probe_exe = zorl::test::fixture_path(L"instance_probe.exe");
    const auto probe_log = dir_.path() / L"probe.log";
    auto probe =
        process::start(probe_exe.wstring(),
                       process::quote_argument(probe_exe.wstring()) + L" com.zorl.cli " +
                           process::quote_argument(probe_log.wstring()) + L" deaf-for=60000",
                       CREATE_NO_WINDOW, {});
    ASSERT_TRUE(probe);
    ASSERT_TRUE(zorl::test::eventually(
        [&] { return program_test::read_text(probe_log) == "ready\n"; }, 30s, 50ms));

    Client second;
    ASSERT_TRUE(second.ends_within(60s));
    EXPECT_EQ(second.exit_code(), 1u);
    const std::string line = "已在运行的实例没有响应，本次启动未能打开窗口";
    EXPECT_EQ(second.error_output(), "zorl-cli: " + line + "\n");
    EXPECT_TRUE(browser_starts().empty());
    EXPECT_TRUE(probe->running());
    (void)probe->end();

    // The line is in the client's log too.
    auto roaming = zorl::base::known_folders::roaming_app_data();
    ASSERT_TRUE(roaming);
    std::string logged;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(*roaming / L"com.zorl.cli" / L"logs", ec))
        logged += program_test::read_text(entry.path());
    EXPECT_THAT(logged, HasSubstr("WARN  zorl_cli_lib " + line + "\n"));
}

TEST_F(ProgramTest, EveryExitRequestTakesTheConnectionDownAndExitsWithZero) {
    struct Case {
        const char* name;
        std::function<void(HWND)> request;
    };
    const std::vector<Case> cases = {
        {"WM_CLOSE to the instance window", [](HWND w) { ::PostMessageW(w, WM_CLOSE, 0, 0); }},
        {"the session ends",
         [](HWND w) {
             DWORD_PTR answer = 0;
             EXPECT_TRUE(
                 ::SendMessageTimeoutW(w, WM_QUERYENDSESSION, 0, 0, SMTO_BLOCK, 5000, &answer));
             EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE));
             // The session ends once WM_ENDSESSION has been answered: the final shut-down
             // has run by then.
             ::SendMessageTimeoutW(w, WM_ENDSESSION, TRUE, 0, SMTO_BLOCK, 20000, &answer);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client({L"--autostart"});
        ASSERT_TRUE(
            zorl::test::eventually([] { return instance_window() != nullptr; }, 30s, 100ms));
        ASSERT_TRUE(zorl::test::eventually(
            [] { return ::FindWindowW(L"zorl-cli-tray", nullptr) != nullptr; }, 30s, 100ms));
        c.request(instance_window());
        ASSERT_TRUE(client.ends_within(20s));
        EXPECT_EQ(client.exit_code(), 0u);
        const auto err = client.error_output();
        EXPECT_THAT(err, HasSubstr("zorl-cli: 收到退出请求，先拆隧道\n"));
        EXPECT_THAT(err, HasSubstr("zorl-cli: 退出，同步停隧道\n"));
        // Nothing of the instance is left.
        EXPECT_TRUE(zorl::test::eventually([] { return instance_window() == nullptr; }, 5s, 50ms));
    }
}

TEST_F(ProgramTest, QuitWhileIdleClosesTheWindowAndLeavesNoBrowserBehind) {
    zorl::test::ScopedEnv window(L"ZORL_TEST_BROWSER_WINDOW", L"1");
    Client client;
    ASSERT_TRUE(zorl::test::eventually(
        [] { return ::FindWindowW(L"ZorlFakeBrowser", nullptr) != nullptr; }, 30s, 100ms));
    ASSERT_TRUE(zorl::test::eventually(
        [] { return ::FindWindowW(L"zorl-cli-tray", nullptr) != nullptr; }, 30s, 100ms));
    // The browser's profile is a cache of this machine: it does not roam with the user.
    auto local = zorl::base::known_folders::local_app_data();
    ASSERT_TRUE(local);
    EXPECT_THAT(
        browser_starts().front(),
        HasSubstr("[--user-data-dir=" +
                  zorl::base::path_to_utf8(*local / L"com.zorl.cli" / L"browser-profile") + "]"));

    // No helper service is installed here, and nothing waits for its pipe: the quit takes
    // well under a second.
    const auto began = std::chrono::steady_clock::now();
    ::PostMessageW(instance_window(), WM_CLOSE, 0, 0);
    ASSERT_TRUE(client.ends_within(20s));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(client.exit_code(), 0u);
    EXPECT_LT(took, 1s);
    // The window was closed the way a person closes it, and nothing of the client is left.
    EXPECT_EQ(program_test::read_text(browser_log_.wstring() + L".closes"), "close\n");
    EXPECT_EQ(::FindWindowW(L"ZorlFakeBrowser", nullptr), nullptr);
    EXPECT_TRUE(
        zorl::test::eventually([] { return processes_named(L"fake_browser.exe") == 0; }, 5s, 50ms));
    EXPECT_EQ(::FindWindowW(L"zorl-cli-tray", nullptr), nullptr);
}

}  // namespace
