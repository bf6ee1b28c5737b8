/*
 * Tests how the client picks a browser and opens its page in it. Browser choice is driven by App
 * Paths entries written to a throwaway registry key and by the ZORL_CLI_BROWSER variable, so the
 * machine's installed browsers play no part. Window tests start a fake browser that logs its
 * command line, and compare that log with the exact arguments expected. Environment changes and
 * folders are held by scoped objects, which must outlive the window calls that depend on them.
 */
#include "src/shell/browser_window.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/file.hpp"
#include "base/registry.hpp"
#include "base/hex.hpp"
#include "base/text.hpp"
#include "tests/support/fixture_path.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using zorl_cli::shell::Browser;
using zorl_cli::shell::BrowserLookup;
using zorl_cli::shell::BrowserWindow;
using zorl_cli::shell::choose_browser;
using zorl_cli::shell::WindowSettings;

// App Paths entries in a key of the test's own, removed afterwards.
class AppPaths {
  public:
    // Nothing is written here: the key first appears when add() creates an entry, so a lookup
    // without entries points at a key that does not exist.
    AppPaths()
        : key_(L"Software\\ZorlTest\\" + zorl::base::widen(zorl::base::hex::random(12)) +
               L"\\App Paths") {}
    // Cuts the key at its last backslash, so the random parent goes together with its App Paths
    // subkey and no empty parent is left behind.
    ~AppPaths() { ::RegDeleteTreeW(HKEY_CURRENT_USER, key_.substr(0, key_.rfind(L'\\')).c_str()); }
    void add(const wchar_t* exe, const std::wstring& program) {
        auto k = zorl::base::registry::RegKey::create(HKEY_CURRENT_USER, key_ + L"\\" + exe,
                                                      KEY_SET_VALUE);
        ASSERT_TRUE(k);
        ASSERT_EQ(zorl::base::registry::set_reg_text(k->get(), L"", program), ERROR_SUCCESS);
    }
    BrowserLookup lookup() const { return {{{HKEY_CURRENT_USER, key_}}}; }

  private:
    std::wstring key_;
};

TEST(BrowserWindow, PrefersEdgeThenChromeThenTheDefaultBrowser) {
    // A browser override set on the developer's machine would win over the registry entries, so it
    // is cleared first.
    zorl::test::ScopedEnv no_override(L"ZORL_CLI_BROWSER", std::nullopt);
    const auto program = zorl::test::fixture_path(L"fake_browser.exe");
    const std::wstring missing = L"C:\\nowhere\\msedge.exe";
    struct Case {
        const char* what;
        std::vector<std::pair<const wchar_t*, std::wstring>> entries;
        Browser::Kind kind;
    };
    const std::vector<Case> cases = {
        {"neither", {}, Browser::Kind::system_default},
        {"chrome only", {{L"chrome.exe", program.wstring()}}, Browser::Kind::chrome},
        {"both",
         {{L"chrome.exe", program.wstring()}, {L"msedge.exe", program.wstring()}},
         Browser::Kind::edge},
        {"edge quoted", {{L"msedge.exe", L"\"" + program.wstring() + L"\""}}, Browser::Kind::edge},
        {"edge entry without its program",
         {{L"msedge.exe", missing}, {L"chrome.exe", program.wstring()}},
         Browser::Kind::chrome},
        {"nothing usable", {{L"msedge.exe", missing}}, Browser::Kind::system_default},
    };
    // Each case gets a fresh random key, so entries from one case cannot influence the next.
    for (const auto& c : cases) {
        AppPaths paths;
        for (const auto& [exe, target] : c.entries) paths.add(exe, target);
        const auto chosen = choose_browser(paths.lookup());
        EXPECT_EQ(chosen.kind, c.kind) << c.what;
        if (c.kind != Browser::Kind::system_default) {
            EXPECT_EQ(chosen.program, program) << c.what;
        }
    }

    AppPaths edge;
    edge.add(L"msedge.exe", program.wstring());
    // Edge is registered and usable here, yet the variable wins. Its path is taken as given.
    zorl::test::ScopedEnv named(L"ZORL_CLI_BROWSER", L"C:\\tools\\other.exe");
    const auto chosen = choose_browser(edge.lookup());
    EXPECT_EQ(chosen.kind, Browser::Kind::named);
    EXPECT_EQ(chosen.program, std::filesystem::path(L"C:\\tools\\other.exe"));
}

TEST(BrowserWindow, OpensThePageInAnAppWindowWithItsOwnProfile) {
    zorl::test::TempDir dir;
    const auto log = dir.path() / L"browser.log";
    zorl::test::ScopedEnv log_env(L"ZORL_TEST_BROWSER_LOG", log.wstring());
    zorl::test::ScopedEnv browser_env(L"ZORL_CLI_BROWSER",
                                      zorl::test::fixture_path(L"fake_browser.exe").wstring());
    const auto profile = dir.path() / L"数据" / L"browser";
    const std::string url = "http://127.0.0.1:50123/?session=0123abcd";

    BrowserWindow window(url, WindowSettings{profile});
    window.hide();  // no window yet: nothing happens
    ASSERT_TRUE(window.show());

    // The fake browser logs one line per start, with each argument in brackets, so order and
    // quoting are compared too.
    const std::string expected =
        "[--app=" + url + "][--user-data-dir=" + zorl::base::path_to_utf8(profile) +
        "][--window-size=880,620][--no-first-run][--no-default-browser-check]\n";
    // The browser is a separate process that writes its log in its own time, so the file is polled
    // for up to 500 × 20 ms, about ten seconds. The whole content must match, so an extra start
    // also fails.
    auto wait_for = [&](const std::string& text) {
        for (int i = 0; i < 500; ++i) {
            auto got = zorl::base::read_file(log);
            if (got && *got == text) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    EXPECT_TRUE(wait_for(expected)) << zorl::base::read_file(log).value_or("(no log)");
    EXPECT_TRUE(std::filesystem::is_directory(profile));

    // The stand-in browser shows no window, so the next show opens the page again.
    ASSERT_TRUE(window.show());
    EXPECT_TRUE(wait_for(expected + expected));
}

// The error has to name the program that could not be started, but must not repeat the URL, whose
// session value grants access to the page.
TEST(BrowserWindow, AMissingNamedBrowserIsAnError) {
    zorl::test::TempDir dir;
    BrowserWindow window("http://127.0.0.1:1/?session=x", WindowSettings{dir.path() / L"p"},
                         Browser{Browser::Kind::named, dir.path() / L"missing.exe"});
    const auto shown = window.show();
    ASSERT_FALSE(shown);
    EXPECT_THAT(shown.error(), ::testing::HasSubstr("missing.exe"));
    EXPECT_THAT(shown.error(), ::testing::Not(::testing::HasSubstr("session")));
}

}  // namespace
