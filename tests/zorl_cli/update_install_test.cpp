// The update's hand-over in the real client (zorl-cli-update-test, an update ready) when its
// installer cannot start: the clean-up has taken the tray icon and the window away by then,
// and they come back; the reopened page learns why; a second attempt goes through the same
// clean-up and starts the installer. The MSI package's installer is msiexec.exe in a system
// folder of the test's own, missing at first.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/text.hpp"
#include "tests/shell/raw_http.hpp"
#include "tests/support/sync.hpp"
#include "tests/zorl_cli/program.hpp"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using program_test::Client;
using program_test::ProgramTest;
using program_test::tray_icons;
using zorl::test::ScopedEnv;

std::wstring package_file(const wchar_t* name) {
    return zorl::base::widen("Z:" ZORL_TEST_HOST_BUILD_DIR "/test-update/") + name;
}

// One call over a socket of its own, as a page that has just loaded makes its first one:
// every event that came before the answer, then the answer.
template <class Page>
std::vector<nlohmann::json> first_call(const Page& page, std::string_view name) {
    shell_test::WsClient socket(page.port, {page.host(), page.origin(), page.cookie});
    EXPECT_EQ(socket.status(), 101);
    socket.send_text(fmt::format(R"({{"id":1,"kind":"invoke","command":"{}","args":{{}}}})", name));
    std::vector<nlohmann::json> messages;
    while (auto text = socket.next_text(20s)) {
        messages.push_back(nlohmann::json::parse(*text, nullptr, false));
        if (messages.back().contains("id")) break;
    }
    return messages;
}

TEST_F(ProgramTest, AnInstallerThatCannotStartBringsTheTrayAndTheWindowBack) {
    const auto root = dir_.path() / L"root";
    const auto system32 = root / L"System32";
    std::filesystem::create_directories(system32);
    const auto temp = dir_.path() / L"tmp";
    std::filesystem::create_directories(temp);
    const auto record = dir_.path() / L"installer.txt";
    const auto hold = dir_.path() / L"hold";
    ScopedEnv window(L"ZORL_TEST_BROWSER_WINDOW", L"1");
    ScopedEnv system_root(L"ZORL_TEST_SYSTEMROOT", root.wstring());
    ScopedEnv tmp(L"TMP", temp.wstring());
    ScopedEnv tmp2(L"TEMP", temp.wstring());
    ScopedEnv installer_record(L"ZORL_TEST_INSTALLER_RECORD", record.wstring());
    ScopedEnv package(L"ZORL_TEST_UPDATE_PACKAGE", package_file(L"installer.msi"));
    ScopedEnv signature(L"ZORL_TEST_UPDATE_SIGNATURE", package_file(L"installer.msi.minisig"));
    ScopedEnv key(L"ZORL_TEST_UPDATE_KEY", package_file(L"key.pub"));
    ScopedEnv held(L"ZORL_TEST_HANDOVER_HOLD", hold.wstring());

    Client client({}, L"zorl-cli-update-test.exe");
    const auto page = open_page(0);
    ASSERT_TRUE(page);
    ASSERT_TRUE(zorl::test::eventually([] { return tray_icons() == 1; }, 30s, 50ms));
    EXPECT_EQ(page->invoke("app_update_status", "{}")["ok"]["status"], "ready");

    // The install; its answer comes to this socket, which the clean-up does not close.
    auto install = std::async(std::launch::async,
                              [&] { return page->try_invoke("app_update_install", "{}"); });
    ASSERT_TRUE(zorl::test::eventually(
        [&] { return std::filesystem::exists(hold.wstring() + L".held"); }, 30s, 20ms));
    // Cleaned up: the tray icon and the window are gone, and a failing tray action that asks
    // for the window meanwhile opens none.
    // (Closed or, on a busy machine where it did not close within the clean-up's wait, ended:
    // how the window is asked first is the browser window's own test.)
    EXPECT_EQ(tray_icons(), 0);
    EXPECT_TRUE(zorl::test::eventually(
        [] { return program_test::processes_named(L"fake_browser.exe") == 0; }, 5s, 50ms));
    {
        // A second start is told that this instance is ending: it waits instead of asking
        // for a window.
        Client second;
        std::this_thread::sleep_for(2s);
        EXPECT_TRUE(second.running());
        EXPECT_EQ(browser_starts().size(), 1u);
        EXPECT_EQ(::FindWindowW(L"ZorlFakeBrowser", nullptr), nullptr);

        // The installer does not start.
        std::ofstream(hold).put('\n');
        const auto answer = install.get();
        ASSERT_TRUE(answer);
        ASSERT_TRUE((*answer)["err"].is_string()) << answer->dump();
        const std::string failure = (*answer)["err"];
        EXPECT_THAT(failure, HasSubstr("ShellExecuteW failed"));

        // The tray icon and the window are back; the reopened page hears why with its first
        // call, and the package still waits.
        ASSERT_TRUE(
            zorl::test::eventually([&] { return browser_starts().size() == 2; }, 30s, 50ms));
        EXPECT_TRUE(zorl::test::eventually([] { return tray_icons() == 1; }, 10s, 50ms));
        const auto reopened = open_page(1);
        ASSERT_TRUE(reopened);
        const auto messages = first_call(*reopened, "app_update_status");
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0]["event"], "action-error");
        EXPECT_EQ(messages[0]["payload"]["code"], "UPDATE_INSTALL_FAILED");
        EXPECT_EQ(messages[0]["payload"]["reason"], failure);
        EXPECT_EQ(messages[1]["ok"]["status"], "ready");
        EXPECT_EQ(first_call(*reopened, "app_update_status").size(), 1u);  // told once
        EXPECT_EQ(client.running(), true);
    }

    // A second attempt: the clean-up runs again (the reopened window closes) and the
    // installer starts; the client ends with code 0.
    ASSERT_TRUE(::CopyFileW(zorl::test::fixture_path(L"fake_installer.exe").c_str(),
                            (system32 / L"msiexec.exe").c_str(), FALSE));
    const auto reopened = open_page(1);
    ASSERT_TRUE(reopened);
    EXPECT_FALSE(reopened->try_invoke("app_update_install", "{}"));
    ASSERT_TRUE(client.ends_within(30s));
    EXPECT_EQ(client.exit_code(), 0u);
    EXPECT_TRUE(zorl::test::eventually([&] { return std::filesystem::exists(record); }, 30s, 50ms));
    EXPECT_TRUE(zorl::test::eventually(
        [] { return program_test::processes_named(L"fake_browser.exe") == 0; }, 5s, 50ms));
    EXPECT_EQ(tray_icons(), 0);
    // The installer has ended before its folder goes away with the test's.
    EXPECT_TRUE(zorl::test::eventually(
        [] { return program_test::processes_named(L"msiexec.exe") == 0; }, 10s, 50ms));
}

}  // namespace
