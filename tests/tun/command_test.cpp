/*
 * Runs a real child program through run_with_timeout and compares what comes back. run_child
 * supplies the child's path and a default limit of 10 s, and show folds the value or the error
 * into one text, so a single comparison covers both the outcome and its wording. Cases that need
 * the raw result, such as the large output, the system program and the failed starts, call
 * run_with_timeout directly. The scripted child prints, sleeps, exits or inspects a handle as its
 * arguments say. The last case checks the short_duration texts by themselves.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/text.hpp"
#include "base/win.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "zorl-tun/windows/command.hpp"

namespace zorl_tun {
namespace {

using namespace std::chrono_literals;

// The runner's error texts name the program as it was given, so expected messages are built from
// this same UTF-8 path.
std::string child_exe() { return zorl::base::path_to_utf8(zorl::test::test_child_path()); }

// The runner's result as one comparable text.
std::string show(const std::expected<std::string, std::string>& r) {
    // The prefix keeps a success apart from a failure with the same words: an output of "error: x"
    // shows as "ok: error: x".
    return r ? "ok: " + *r : "error: " + r.error();
}

std::string run_child(std::vector<std::string> args, std::chrono::milliseconds limit = 10s) {
    return show(run_with_timeout(child_exe(), args, limit));
}

using zorl::test::live_children;

TEST(RunWithTimeout, ReturnsStandardOutputOfASuccessfulProgram) {
    // The text written to standard error is missing from the result, and the CR LF comes back
    // untouched.
    EXPECT_EQ(run_child({"out", "hello 世界\r\n", "err", "noise on stderr", "out", "done"}),
              "ok: hello 世界\r\ndone");
    // A program that prints nothing succeeds with an empty string, not with an error.
    EXPECT_EQ(run_child({}), "ok: ");
    // Invalid UTF-8 in the output is replaced.
    EXPECT_EQ(run_child({"out-hex", "61ff62c3"}), "ok: a\uFFFDb\uFFFD");
}

TEST(RunWithTimeout, DrainsLargeOutputWhileTheProgramRuns) {
    // Three million bytes are far more than a pipe buffers, so a runner that read only after the
    // exit would leave the child blocked in its write until the limit.
    const auto out =
        run_with_timeout(child_exe(), std::vector<std::string>{"out-bytes", "3000000"}, 20s);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->size(), 3000000u);
    EXPECT_EQ(out->find_first_not_of('x'), std::string::npos);
}

TEST(RunWithTimeout, ReportsAFailingExitStatus) {
    const std::string exe = child_exe();
    EXPECT_EQ(run_child({"out", "ignored", "exit", "1"}), "error: " + exe + " 返回 exit code: 1");
    // 259 is STILL_ACTIVE, which GetExitCodeProcess also gives for a running process; a runner
    // that judged the end by that value would wait on.
    EXPECT_EQ(run_child({"exit", "259"}), "error: " + exe + " 返回 exit code: 259");
    // Small codes are shown in decimal, this one in lower-case hex.
    EXPECT_EQ(run_child({"exit", "0xC0000005"}), "error: " + exe + " 返回 exit code: 0xc0000005");
}

TEST(RunWithTimeout, KillsAProgramThatOverrunsItsLimit) {
    const int before = live_children();
    const auto t0 = std::chrono::steady_clock::now();
    // The child prints before it sleeps, so the error also shows that partial output is not
    // returned. Its sleep is 30 s, so ending below 3 s means that it was stopped, not waited for.
    const auto out = run_child({"out", "partial", "sleep", "30000"}, 300ms);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(out, "error: " + child_exe() + " 超时（300ms）已终止");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    // Compared with the count from before the run, so a child left alive would show as one more.
    EXPECT_EQ(live_children(), before);
}

TEST(RunWithTimeout, PassesEveryArgumentUnchanged) {
    // On a Windows command line backslashes are literal except in front of a quote, where they
    // have to be doubled: back\\"q travels as back\\\\\"q. The empty argument needs a quoted pair
    // or it vanishes, and the last two would change if a command shell stood in between.
    const std::vector<std::string> args = {
        "plain",          "two words",   "",          "quote\"inside", "trail\\",
        "trail space\\ ", "back\\\\\"q", "tab\there", "中文 参数",     "\\\\server\\s",
        "a\\b\\\\c",      "\"",          "ends\\\\",  "%PATH%",        "&|<>^",
    };
    std::vector<std::string> cmd = {"echo-args"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    std::string expected;
    // The brackets mark where each argument ends, so an empty one shows as [] and a split or
    // joined one changes the text.
    for (const auto& a : args) expected += "[" + a + "]\n";
    EXPECT_EQ(run_child(cmd), "ok: " + expected);
}

TEST(RunWithTimeout, StartsSystemProgramsFromTheSystemFolderOnly) {
    // An impostor in the current folder, which a search-path start would find first.
    zorl::test::TempDir dir;
    std::filesystem::copy_file(zorl::test::test_child_path(), dir.path() / L"ipconfig.exe");
    wchar_t saved[MAX_PATH];
    ASSERT_NE(::GetCurrentDirectoryW(MAX_PATH, saved), 0u);
    ASSERT_TRUE(::SetCurrentDirectoryW(dir.path().c_str()));
    const auto out = run_with_timeout("ipconfig", std::vector<std::string>{"out", "IMPOSTOR"}, 10s);
    // Without this second run, a runner that refused bare names altogether would pass the impostor
    // check.
    const auto plain = run_with_timeout("ipconfig", {}, 10s);
    ::SetCurrentDirectoryW(saved);

    // An error passes here too; what must not appear is the copy's output.
    EXPECT_NE(out.value_or(""), "IMPOSTOR");
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_NE(*plain, "");  // the system's ipconfig reports something
}

TEST(RunWithTimeout, ReportsAProgramThatCannotStart) {
    // The folder is missing, so the system reports 3 (path not found); the bare name further down
    // gives 2 (file not found).
    const auto missing = run_with_timeout("C:\\no\\such\\folder\\prog.exe", {}, 1s);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("执行 C:\\no\\such\\folder\\prog.exe 失败："))
        << missing.error();
    EXPECT_TRUE(missing.error().ends_with("(os error 3)")) << missing.error();

    const auto no_system = run_with_timeout("zorl-no-such-program", {}, 1s);
    ASSERT_FALSE(no_system.has_value());
    EXPECT_TRUE(no_system.error().starts_with("执行 zorl-no-such-program 失败："))
        << no_system.error();
    EXPECT_TRUE(no_system.error().ends_with("(os error 2)")) << no_system.error();

    // These are neither full paths nor bare names, as each has a separator but no drive.
    for (const char* relative : {"bin\\prog.exe", "./prog.exe", "\\prog.exe"}) {
        const auto r = run_with_timeout(relative, {}, 1s);
        ASSERT_FALSE(r.has_value()) << relative;
        EXPECT_TRUE(r.error().starts_with(std::string("执行 ") + relative + " 失败："))
            << r.error();
    }
    // The explicit length keeps the NUL inside the argument; a command line ends at its first NUL,
    // so such an argument cannot be passed.
    EXPECT_TRUE(run_child({std::string("a\0b", 3)}).starts_with("error: 执行 "));
}

TEST(RunWithTimeout, TheChildGetsOnlyItsStandardHandles) {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    zorl::base::Handle event(::CreateEventW(&inherit, TRUE, FALSE, nullptr));
    ASSERT_TRUE(event.valid());
    char hex[32];
    // An inherited handle has the same value in the child, so the number alone is enough for the
    // child to test it.
    std::snprintf(hex, sizeof(hex), "%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(event.get())));
    EXPECT_EQ(run_child({"handle-valid", hex}), "ok: invalid\n");
    // The same handle does reach a child that inherits every inheritable handle.
    zorl::test::Child all({L"handle-valid", zorl::base::widen(hex)}, true);
    // This proves that the event is inheritable and that the child can recognise it, so "invalid"
    // above comes from the runner.
    ASSERT_TRUE(all.started());
    EXPECT_EQ(all.read_line(), "valid");
}

TEST(RunWithTimeout, ShortDurations) {
    EXPECT_EQ(short_duration(2s), "2s");
    EXPECT_EQ(short_duration(300ms), "300ms");
    // A fraction is kept without trailing zeros, 1500 ms as 1.5s and 1005 ms as 1.005s; 90 s is
    // not split into minutes, and zero is shown in nanoseconds.
    EXPECT_EQ(short_duration(1500ms), "1.5s");
    EXPECT_EQ(short_duration(1005ms), "1.005s");
    EXPECT_EQ(short_duration(90s), "90s");
    EXPECT_EQ(short_duration(0ms), "0ns");
}

}  // namespace
}  // namespace zorl_tun
