// The browser window's show and hide against a real top-level window (run with a display).
#include "src/shell/browser_window.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/win.hpp"
#include "tests/support/fixture_path.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using zorl_cli::shell::BrowserWindow;
using zorl_cli::shell::profile_processes;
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

// Every window of the stand-in browser, in no particular order.
std::vector<HWND> app_windows() {
    std::vector<HWND> found;
    for (HWND w = nullptr; (w = ::FindWindowExW(nullptr, w, L"ZorlFakeBrowser", nullptr));)
        found.push_back(w);
    return found;
}

std::size_t closes(const std::filesystem::path& log) {
    return launches(log.wstring() + L".closes");
}

// The stand-in browser with a window, its log in a folder of the test's own.
struct WindowBrowser {
    explicit WindowBrowser(const wchar_t* mode) : window_env(L"ZORL_TEST_BROWSER_WINDOW", mode) {}
    zorl::test::TempDir dir;
    std::filesystem::path log = dir.path() / L"browser.log";
    std::filesystem::path profile = dir.path() / L"浏览器 profile";
    zorl::test::ScopedEnv log_env{L"ZORL_TEST_BROWSER_LOG", log.wstring()};
    zorl::test::ScopedEnv window_env;
    zorl::test::ScopedEnv browser_env{L"ZORL_CLI_BROWSER",
                                      zorl::test::fixture_path(L"fake_browser.exe").wstring()};
};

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

TEST(BrowserWindowShown, CloseAsksTheWindowsFirstAndEndsTheBrowserIfItStays) {
    struct Case {
        const wchar_t* mode;
        bool ended_by_force;
    };
    // "spawns": the browser starts a helper on the profile as it closes; that one goes too.
    for (const Case& c : {Case{L"1", false}, Case{L"stubborn", true}, Case{L"spawns", false}}) {
        SCOPED_TRACE(zorl::base::narrow(c.mode));
        WindowBrowser b(c.mode);
        BrowserWindow window("http://127.0.0.1:50123/?session=0123abcd", WindowSettings{b.profile});
        ASSERT_TRUE(window.show());
        ASSERT_TRUE(eventually([] { return app_window() && ::IsWindowVisible(app_window()); }));
        // A hidden window is closed too.
        window.hide();
        ASSERT_EQ(profile_processes(b.profile).size(), 1u);

        const auto started = std::chrono::steady_clock::now();
        window.close(1500ms);
        const auto took = std::chrono::steady_clock::now() - started;
        // The window was asked first, as a person closing it would.
        EXPECT_EQ(closes(b.log), 1u);
        const auto left = profile_processes(b.profile);
        EXPECT_TRUE(left.empty());
        for (const auto pid : left)
            if (zorl::base::Handle p{::OpenProcess(PROCESS_TERMINATE, FALSE, pid)})
                ::TerminateProcess(p.get(), 1);
        EXPECT_EQ(app_window(), nullptr);
        if (c.ended_by_force) {
            EXPECT_GE(took, 1400ms);
        } else {
            EXPECT_LT(took, 1400ms);
        }
    }
}

TEST(BrowserWindowShown, FindsItsWindowInTheBrowserAlreadyRunningOnTheProfile) {
    WindowBrowser b(L"1");
    // A browser left on the profile folder by an earlier run, with that run's page.
    const auto exe = zorl::test::fixture_path(L"fake_browser.exe");
    auto earlier = zorl::base::process::start(
        exe.wstring(),
        zorl::base::process::quote_argument(exe.wstring()) + L" --app=http://127.0.0.1:1/ " +
            zorl::base::process::quote_argument(L"--user-data-dir=" + b.profile.wstring()),
        0, {});
    ASSERT_TRUE(earlier);
    ASSERT_TRUE(eventually([] { return app_windows().size() == 1; }));
    HWND old_page = app_windows().front();
    EXPECT_EQ(profile_processes(b.profile),
              std::vector<std::uint32_t>{static_cast<std::uint32_t>(earlier->pid())});

    // The browser started for this page hands it to that instance and ends.
    BrowserWindow window("http://127.0.0.1:50123/?session=0123abcd", WindowSettings{b.profile});
    ASSERT_TRUE(window.show());
    ASSERT_TRUE(eventually([] { return app_windows().size() == 2; }));
    EXPECT_EQ(launches(b.log), 2u);
    HWND page = app_windows()[0] == old_page ? app_windows()[1] : app_windows()[0];

    // Hide and show reach this page's window, not the earlier one, and start nothing.
    window.hide();
    EXPECT_TRUE(eventually([&] { return !::IsWindowVisible(page); }));
    EXPECT_TRUE(::IsWindowVisible(old_page));
    ASSERT_TRUE(window.show());
    EXPECT_TRUE(eventually([&] { return ::IsWindowVisible(page) != FALSE; }));
    EXPECT_EQ(launches(b.log), 2u);

    // The exit closes every window of the profile's browser, and the browser ends.
    window.close(3s);
    EXPECT_EQ(closes(b.log), 2u);
    EXPECT_TRUE(earlier->wait(5s));
    EXPECT_TRUE(app_windows().empty());
}

}  // namespace
