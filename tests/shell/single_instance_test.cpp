/*
 * Runs the single-instance logic across real processes and checks it from outside. Most tests
 * start a probe program under a fresh identifier; the probe writes its events as lines to a log
 * file, which the tests poll, and its exit code is read from the process handle. Window messages
 * drive a running probe, so a test waits for "ready" before it looks for the window. The hand-over
 * timeout is tested inside the test process itself, without a probe.
 */
#include "src/shell/single_instance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/file.hpp"
#include "base/hex.hpp"
#include "base/text.hpp"
#include "base/process.hpp"
#include "base/win.hpp"
#include "tests/support/fixture_path.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using zorl_cli::shell::claim_instance;
using zorl_cli::shell::find_instance_window;
using zorl_cli::shell::hand_over_to_running_instance;

// The random part keeps tests, and runs side by side, from meeting each other's instances.
std::wstring fresh_identifier() {
    return L"zorl-test." + zorl::base::widen(zorl::base::hex::random(12));
}

// A file that cannot be read gives an empty list, so polling may begin before the probe has
// created its log. The newline at the end adds no empty line: "ready\nshow\n" gives two entries.
std::vector<std::string> log_lines(const std::filesystem::path& log) {
    std::vector<std::string> lines;
    auto text = zorl::base::read_file(log);
    if (!text) return lines;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto eol = rest.find('\n');
        lines.emplace_back(rest.substr(0, eol));
        if (eol == std::string_view::npos) break;
        rest.remove_prefix(eol + 1);
    }
    return lines;
}

// Compares whole lines and counts them from the start of the log, so waiting for a repeated event
// needs the total so far, not 1.
bool wait_for_line(const std::filesystem::path& log, const std::string& line, std::size_t count = 1,
                   std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        const auto lines = log_lines(log);
        if (static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line)) >= count)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The extra options are appended unquoted, so "quick no-open" reaches the probe as two arguments.
// A failed start is recorded as a test failure and gives back an empty ChildProcess.
zorl::base::process::ChildProcess start_probe(const std::wstring& identifier,
                                              const std::filesystem::path& log,
                                              const std::wstring& extra = {}) {
    // The prefix's desktop is up before the probe makes its window: under wine, a program
    // that makes its first window while the desktop is still being set up is now and then
    // refused every window (error 0).
    (void)::GetDesktopWindow();
    const auto exe = zorl::test::fixture_path(L"instance_probe.exe");
    auto started =
        zorl::base::process::start(exe.wstring(),
                                   zorl::base::process::quote_argument(exe.wstring()) + L" " +
                                       zorl::base::process::quote_argument(identifier) + L" " +
                                       zorl::base::process::quote_argument(log.wstring()) +
                                       (extra.empty() ? L"" : L" " + extra),
                                   CREATE_NO_WINDOW, {});
    EXPECT_TRUE(started) << (started ? "" : started.error().describe());
    return started ? std::move(*started) : zorl::base::process::ChildProcess{};
}

// STILL_ACTIVE stands for "not ended within the limit"; a limit of 0 ms just looks at the present
// state.
DWORD wait_exit(const zorl::base::process::ChildProcess& p, std::chrono::milliseconds limit) {
    if (::WaitForSingleObject(p.handle(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
        return STILL_ACTIVE;
    DWORD code = 0;
    ::GetExitCodeProcess(p.handle(), &code);
    return code;
}

TEST(SingleInstance, ASecondStartShowsTheFirstAndEnds) {
    zorl::test::TempDir dir;
    const auto id = fresh_identifier();
    const auto log = dir.path() / L"probe.log";
    auto first = start_probe(id, log);
    ASSERT_TRUE(wait_for_line(log, "ready"));

    // The second round shows that the first instance goes on answering after it has been called
    // once.
    for (int round = 1; round <= 2; ++round) {
        const auto began = std::chrono::steady_clock::now();
        const auto second_log = dir.path() / (L"second-" + std::to_wstring(round) + L".log");
        auto second = start_probe(id, second_log);
        EXPECT_EQ(wait_exit(second, 10s), 0u) << round;
        EXPECT_THAT(log_lines(second_log), ::testing::ElementsAre("told")) << round;
        // The first instance's log grows over the rounds, so round 2 waits for the second "show".
        EXPECT_TRUE(wait_for_line(log, "show", round)) << round;
        EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    }
    // The exact list also rules out a surplus "show" or an exit request caused by the second
    // starts.
    EXPECT_THAT(log_lines(log), ::testing::ElementsAre("ready", "show", "show"));

    // The system's exit requests reach the running instance through the same window.
    HWND window = find_instance_window(id);
    ASSERT_NE(window, nullptr);
    DWORD_PTR answer = 0;
    // The return value tells whether the window replied within 5 seconds; what it replied is in
    // answer.
    ASSERT_NE(::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_BLOCK, 5000, &answer),
              0);
    EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE));  // the session may end
    ASSERT_NE(::SendMessageTimeoutW(window, WM_CLOSE, 0, 0, SMTO_BLOCK, 5000, &answer), 0);
    // The session query and the close must together have left two of these lines.
    EXPECT_TRUE(wait_for_line(log, "exit-request", 2));
    EXPECT_EQ(wait_exit(first, 0ms), STILL_ACTIVE);  // a close asks; it ends nothing by itself

    // With TRUE the message says that the session really is ending, and this one does end the
    // process.
    ASSERT_NE(::SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, 0, SMTO_BLOCK, 5000, &answer), 0);
    EXPECT_EQ(wait_exit(first, 10s), 0u);
    // Read after the exit, when the probe can add no more lines.
    EXPECT_EQ(log_lines(log).back(), "session-end");

    // With the first instance gone, the next start is the first again.
    auto next = start_probe(id, log);
    // The log is reused and already holds the first instance's "ready", so the new one is the
    // second.
    EXPECT_TRUE(wait_for_line(log, "ready", 2));
    // Ends this probe too, so that no process outlives the test.
    ASSERT_NE(::SendMessageTimeoutW(find_instance_window(id), WM_ENDSESSION, TRUE, 0, SMTO_BLOCK,
                                    5000, &answer),
              0);
    EXPECT_EQ(wait_exit(next, 10s), 0u);
}

TEST(SingleInstance, HandOverGivesUpAfterASecondWithoutAWindow) {
    const auto id = fresh_identifier();
    // The result has two layers: the outer one tells whether the call worked, the inner one
    // whether this caller got the claim. lock stays alive to the end of the test, so the claim is
    // held during the hand-over.
    auto lock = claim_instance(id);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(lock->has_value());
    // The mutex is held (here, by this very process) but no window exists.
    auto again = claim_instance(id);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());

    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(hand_over_to_running_instance(id), zorl_cli::shell::HandOver::alone);
    const auto took = std::chrono::steady_clock::now() - began;
    // The lower bound shows that it waited for a window and did not give up at once; 900 ms leaves
    // some slack below the second, and 3 s leaves room for a slow machine.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3s);
}

// Here the first probe ends by itself after the close, unlike the one in the first test, so a
// second start meets an instance on its way out.
TEST(SingleInstance, ASecondStartDuringTheFirstOnesExitWaitsAndStartsAsTheFirst) {
    zorl::test::TempDir dir;
    const auto id = fresh_identifier();
    const auto log = dir.path() / L"first.log";
    auto first = start_probe(id, log, L"ends-after-close");
    ASSERT_TRUE(wait_for_line(log, "ready"));
    // The first instance begins to end; it still answers its window meanwhile.
    ::PostMessageW(find_instance_window(id), WM_CLOSE, 0, 0);
    // The second start must not come before this line, or it could meet an instance that is not
    // ending yet.
    ASSERT_TRUE(wait_for_line(log, "exit-request"));

    const auto second_log = dir.path() / L"second.log";
    auto second = start_probe(id, second_log);
    ASSERT_TRUE(wait_for_line(second_log, "ready"));
    // "told" must be missing: the second start waited and then took over, where a hand-over would
    // have left nobody running.
    EXPECT_THAT(log_lines(second_log), ::testing::ElementsAre("waited", "ready"));
    // No waiting time is needed, as the second may become ready only once the first is gone.
    EXPECT_EQ(wait_exit(first, 0ms), 0u);
    // The ending instance was never asked for a window it would not show.
    EXPECT_THAT(log_lines(log), ::testing::ElementsAre("ready", "exit-request"));

    // The identifier now leads to the second probe's window, which is how it is ended.
    DWORD_PTR answer = 0;
    ASSERT_NE(::SendMessageTimeoutW(find_instance_window(id), WM_ENDSESSION, TRUE, 0, SMTO_BLOCK,
                                    5000, &answer),
              0);
    EXPECT_EQ(wait_exit(second, 10s), 0u);
}

TEST(SingleInstance, AnInstanceThatDoesNotAnswerIsWaitedForAndElseReportedUnreachable) {
    struct Case {
        const wchar_t* first;   // the first instance's options
        const wchar_t* second;  // the second start's
        bool ends;              // the first ends within the second start's wait
    };
    // The expected result follows the first probe's option alone: 30000 outlasts the second
    // start's wait, 1500 does not. Each is tried with and without "no-open", so both ways of
    // noticing the end must agree.
    const Case cases[] = {
        {L"deaf-for=30000", L"quick", false},
        // Its process cannot be opened: its window tells whether it is still there.
        {L"deaf-for=30000", L"quick no-open", false},
        {L"deaf-for=1500", L"quick no-open", true},
        {L"deaf-for=1500", L"quick", true},
    };
    for (const auto& c : cases) {
        // Names the case in a failure message, since all four run through the same lines.
        SCOPED_TRACE(zorl::base::narrow(std::wstring(c.first) + L" / " + c.second));
        // A new directory and identifier for each case keep log lines and instances from carrying
        // over.
        zorl::test::TempDir dir;
        const auto id = fresh_identifier();
        const auto log = dir.path() / L"first.log";
        auto first = start_probe(id, log, c.first);
        ASSERT_TRUE(wait_for_line(log, "ready")) << ::testing::PrintToString(log_lines(log));

        const auto second_log = dir.path() / L"second.log";
        auto second = start_probe(id, second_log, c.second);
        if (c.ends) {
            // The first has gone by this point, so the window found below belongs to the second
            // probe.
            ASSERT_TRUE(wait_for_line(second_log, "ready"));
            EXPECT_THAT(log_lines(second_log), ::testing::ElementsAre("waited", "ready"));
            DWORD_PTR answer = 0;
            ASSERT_NE(::SendMessageTimeoutW(find_instance_window(id), WM_ENDSESSION, TRUE, 0,
                                            SMTO_BLOCK, 5000, &answer),
                      0);
        } else {
            // The instance is still there: the start is not told it has ended.
            EXPECT_EQ(wait_exit(second, 10s), 0u);
            // Neither "told" nor "ready": the start neither claims success nor becomes a second
            // running instance.
            EXPECT_THAT(log_lines(second_log), ::testing::ElementsAre("unreachable"));
            // Shows that the first was really there when it was reported unreachable; it is then
            // ended from here, as it would outlast the test.
            EXPECT_EQ(wait_exit(first, 0ms), STILL_ACTIVE);
            (void)first.end();
        }
        EXPECT_EQ(wait_exit(second, 10s), 0u);
        // The code itself is left open, because in two of the cases the first is ended from
        // outside.
        EXPECT_NE(wait_exit(first, 10s), STILL_ACTIVE);
    }
}

}  // namespace
