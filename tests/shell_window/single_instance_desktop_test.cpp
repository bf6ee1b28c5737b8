// Single instance where a desktop exists: the running instance's window is a hidden
// top-level window (the kind the system tells when the session ends).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/file.hpp"
#include "base/hex.hpp"
#include "base/text.hpp"
#include "base/process.hpp"
#include "base/win.hpp"
#include "src/shell/single_instance.hpp"
#include "tests/support/fixture_path.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// Starts the probe program with the instance id and the log path as its two arguments. The program
// path is quoted into the command line as well, because a Windows command line carries the program
// name as its first argument. A failed start is recorded as a test failure and an empty process
// object is returned, so the caller carries on and stops at its own next check.
zorl::base::process::ChildProcess start_probe(const std::wstring& id,
                                              const std::filesystem::path& log) {
    const auto exe = zorl::test::fixture_path(L"instance_probe.exe");
    auto started =
        zorl::base::process::start(exe.wstring(),
                                   zorl::base::process::quote_argument(exe.wstring()) + L" " +
                                       zorl::base::process::quote_argument(id) + L" " +
                                       zorl::base::process::quote_argument(log.wstring()),
                                   CREATE_NO_WINDOW, {});
    EXPECT_TRUE(started);
    return started ? std::move(*started) : zorl::base::process::ChildProcess{};
}

// Polls because another process writes the log: up to 500 reads with 20 ms between them, so it
// gives up after roughly ten seconds. A file that cannot be read yet counts as not having the
// line. Callers include the line break in `line`, so a half-written line does not match.
bool log_has(const std::filesystem::path& log, std::string_view line) {
    for (int i = 0; i < 500; ++i) {
        if (auto text = zorl::base::read_file(log); text && text->find(line) != std::string::npos)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(SingleInstanceDesktop, TheRunningInstanceKeepsAHiddenTopLevelWindow) {
    zorl::test::TempDir dir;
    // A random id keeps this run's window apart from that of any other probe on the same desktop.
    const std::wstring id = L"zorl-test." + zorl::base::widen(zorl::base::hex::random(12));
    auto first = start_probe(id, dir.path() / L"first.log");
    // The window lookup below is made once, without a retry, so the probe has to report itself
    // ready first.
    ASSERT_TRUE(log_has(dir.path() / L"first.log", "ready\n"));

    HWND window = zorl_cli::shell::find_instance_window(id);
    ASSERT_NE(window, nullptr);
    // The parent of a top-level window is the desktop window; a message-only window has another
    // parent and gets no session broadcasts.
    EXPECT_EQ(::GetAncestor(window, GA_PARENT), ::GetDesktopWindow());
    EXPECT_FALSE(::IsWindowVisible(window));

    // Same id, so the second probe has to end by itself while the first one logs the request to
    // show.
    auto second = start_probe(id, dir.path() / L"second.log");
    EXPECT_EQ(::WaitForSingleObject(second.handle(), 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(log_has(dir.path() / L"second.log", "told\n"));
    EXPECT_TRUE(log_has(dir.path() / L"first.log", "show\n"));

    DWORD_PTR answer = 0;
    // A non-zero return means only that the window replied within 5 s; its actual reply is in
    // `answer`.
    ASSERT_NE(::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_BLOCK, 5000, &answer),
              0);
    EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE));
    EXPECT_TRUE(log_has(dir.path() / L"first.log", "exit-request\n"));
    // TRUE in wParam says the session really is ending, and the first probe must then exit without
    // being killed.
    ASSERT_NE(::SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, 0, SMTO_BLOCK, 5000, &answer), 0);
    EXPECT_EQ(::WaitForSingleObject(first.handle(), 10000), WAIT_OBJECT_0);
}

}  // namespace
