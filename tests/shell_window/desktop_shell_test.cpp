// The client's desktop shell with its real tray icon and browser window (run with a display):
// once the final exit has begun, an installer failure on another thread brings neither back.
#include "src/app/desktop.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/hex.hpp"
#include "base/known_folders.hpp"
#include "base/text.hpp"
#include "src/shell/browser_window.hpp"
#include "tests/support/tray_icons.hpp"
#include "tests/support/fixture_path.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using zorl::test::tray_icons;

void pump_messages() {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
}

// Runs `work` on a thread of its own, as the update's hand-over does, while this thread (the
// one that owns the tray's window) keeps handling its messages.
template <typename Work>
auto on_another_thread(Work work) {
    auto done = std::async(std::launch::async, std::move(work));
    while (done.wait_for(10ms) != std::future_status::ready) pump_messages();
    return done.get();
}

// Waits for `pred` for at most `limit`, handling this thread's messages meanwhile.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        pump_messages();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(DesktopShell, AfterTheFinalExitAnInstallerFailureBringsBackNoTrayIconAndNoWindow) {
    struct Case {
        const char* name;
        bool final_exit;
    };
    for (const Case c : {Case{"the installer did not start: the shell comes back", false},
                         Case{"the final exit has begun: nothing comes back", true}}) {
        SCOPED_TRACE(c.name);
        zorl::test::TempDir dir;
        zorl::test::ScopedEnv log(L"ZORL_TEST_BROWSER_LOG",
                                  (dir.path() / L"browser.log").wstring());
        zorl::test::ScopedEnv window(L"ZORL_TEST_BROWSER_WINDOW", L"1");
        zorl::test::ScopedEnv browser(L"ZORL_CLI_BROWSER",
                                      zorl::test::fixture_path(L"fake_browser.exe").wstring());
        const std::string identifier = "zorl-test." + zorl::base::hex::random(8);
        const auto local = zorl::base::known_folders::local_app_data();
        ASSERT_TRUE(local);
        const auto profile_root = *local / zorl::base::widen(identifier);
        const auto browsers = [&] {
            return zorl_cli::shell::profile_processes(profile_root / L"browser-profile").size();
        };

        auto desktop = zorl_cli::app::make_desktop(identifier);
        auto app = std::make_shared<zorl_cli::app::Application>(*desktop, zorl_cli::app::Work{});
        desktop->set_app(app);
        ASSERT_TRUE(desktop->start_host());
        const int icons = tray_icons();
        ASSERT_TRUE(desktop->build_tray([](std::string_view) {}));
        desktop->show_main_window();
        ASSERT_TRUE(eventually([&] { return browsers() == 1 && tray_icons() == icons + 1; }));

        // The hand-over cleans up before it starts the installer.
        on_another_thread([&] { desktop->clean_up_before_exit(); });
        ASSERT_TRUE(eventually([&] { return browsers() == 0 && tray_icons() == icons; }));
        if (c.final_exit) desktop->final_exit();

        // The installer did not start: the hand-over's thread asks for the shell back.
        const bool restored = on_another_thread([&] {
            return desktop->restore_after_clean_up("action-error",
                                                   nlohmann::ordered_json::object());
        });
        EXPECT_EQ(restored, !c.final_exit);
        if (c.final_exit) {
            // A window would have been started before the restore returned; an icon is given
            // the time it takes the notification area to show one.
            EXPECT_EQ(browsers(), 0u);
            (void)eventually([] { return false; }, 1s);
            EXPECT_EQ(tray_icons(), icons);
            EXPECT_EQ(browsers(), 0u);
        } else {
            EXPECT_TRUE(eventually([&] { return browsers() == 1 && tray_icons() == icons + 1; }));
        }
        // Nothing of the case outlives it.
        on_another_thread([&] { desktop->clean_up_before_exit(); });
        EXPECT_TRUE(eventually([&] { return browsers() == 0; }));
        std::error_code ignored;
        std::filesystem::remove_all(profile_root, ignored);
    }
}

}  // namespace
