// The browser window's show and hide against a real top-level window (run with a display).
#include "src/shell/browser_window.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/file.hpp"
#include "tests/support/fixture_path.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using zorl_cli::shell::BrowserWindow;
using zorl_cli::shell::WindowSettings;

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::size_t launches(const std::filesystem::path& log) {
    auto text = zorl::base::read_file(log);
    return text ? static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) : 0;
}

HWND app_window() { return ::FindWindowW(L"ZorlFakeBrowser", nullptr); }

TEST(BrowserWindowShown, ShowRestoresTheOpenWindowAndReopensAClosedOne) {
    zorl::test::TempDir dir;
    const auto log = dir.path() / L"browser.log";
    zorl::test::ScopedEnv log_env(L"ZORL_TEST_BROWSER_LOG", log.wstring());
    zorl::test::ScopedEnv window_env(L"ZORL_TEST_BROWSER_WINDOW", L"1");
    zorl::test::ScopedEnv browser_env(L"ZORL_CLI_BROWSER",
                                      zorl::test::fixture_path(L"fake_browser.exe").wstring());
    BrowserWindow window("http://127.0.0.1:50123/?session=0123abcd",
                         WindowSettings{dir.path() / L"p"});

    ASSERT_TRUE(window.show());
    ASSERT_TRUE(eventually([] { return app_window() && ::IsWindowVisible(app_window()); }));
    HWND hwnd = app_window();

    window.hide();
    EXPECT_FALSE(::IsWindowVisible(hwnd));
    ASSERT_TRUE(window.show());
    EXPECT_TRUE(::IsWindowVisible(hwnd));

    ::ShowWindow(hwnd, SW_MINIMIZE);
    ASSERT_TRUE(eventually([&] { return ::IsIconic(hwnd) != FALSE; }));
    ASSERT_TRUE(window.show());
    EXPECT_TRUE(eventually([&] { return !::IsIconic(hwnd); }));
    // All of that went to the one window that was started.
    EXPECT_EQ(launches(log), 1u);

    // A closed window is opened again.
    ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([] { return app_window() == nullptr; }));
    std::this_thread::sleep_for(200ms);  // the stand-in's process ends after its window
    ASSERT_TRUE(window.show());
    EXPECT_TRUE(eventually([] { return app_window() != nullptr; }));
    EXPECT_EQ(launches(log), 2u);

    ::PostMessageW(app_window(), WM_CLOSE, 0, 0);
    EXPECT_TRUE(eventually([] { return app_window() == nullptr; }));
}

}  // namespace
