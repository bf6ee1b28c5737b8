/*
 * Tests the process helpers against real processes: copies of one fixture program are started
 * under chosen names, so that lookups by image name and by parent can be compared with PIDs and
 * handles the test holds itself. Started owns such a process and ends it when the test leaves its
 * scope, so tests need no cleanup on a failed assertion. The wait limit conversion and the PID
 * record parser start no process. The last test goes through run_with_timeout and cleans up after
 * its grandchildren by hand, because Started never sees them.
 */
#include "src/service/proc.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/win.hpp"
#include "tests/support/fixture_path.hpp"
#include "tests/support/temp_dir.hpp"
#include "zorl-tun/windows/command.hpp"

namespace zorl_service {
namespace {

using namespace std::chrono_literals;

// svc_child copied under the name `name` into `dir`.
std::filesystem::path copy_as(const std::filesystem::path& dir, const wchar_t* name) {
    // copy_file without options throws when the target exists, so a name can be used only once per
    // folder.
    const auto to = dir / name;
    std::filesystem::copy_file(zorl::test::fixture_path(L"svc_child.exe"), to);
    return to;
}

// A started stand-in that is killed at the end of the test unless it has ended.
struct Started {
    zorl::base::process::ChildProcess process;
    DWORD pid = 0;
    // A failed start is not reported here: process stays empty and pid stays 0, so a test has to
    // assert on process or running() before it relies on pid. The quotes keep a path with spaces
    // together as the first argument.
    Started(const std::filesystem::path& exe, const std::wstring& args) {
        auto p = zorl::base::process::start(exe.wstring(), L"\"" + exe.wstring() + L"\" " + args,
                                            DETACHED_PROCESS, {});
        if (p) {
            process = std::move(*p);
            pid = process.pid();
        }
    }
    // Ends only the process itself, not what it has spawned. The body runs before the members are
    // destroyed, so the handle is still open; for a process that has ended already the call fails
    // and the result is ignored.
    ~Started() {
        if (process) ::TerminateProcess(process.handle(), 9);
    }
    bool running() const { return process.running(); }
};

TEST(ServiceProcess, KillIfNamedEndsOnlyAProcessOfThatName) {
    zorl::test::TempDir tmp;
    Started kernel(copy_as(tmp.path(), L"SING-BOX.EXE"), L"sleep 30000");
    // The whole wanted name is a prefix of this one, so a prefix or substring match would kill it.
    // The kernel's upper-case name checks that case is ignored.
    Started lookalike(copy_as(tmp.path(), L"sing-box.exe.old.exe"), L"sleep 30000");
    ASSERT_TRUE(kernel.running());
    ASSERT_TRUE(lookalike.running());

    // Comparing with false also demands success, since an error compares unequal to any value.
    EXPECT_EQ(process::kill_if_named(lookalike.pid, "sing-box.exe", 5s), false);
    EXPECT_TRUE(lookalike.running());
    EXPECT_EQ(process::kill_if_named(kernel.pid, "sing-box.exe", 5s), true);
    EXPECT_FALSE(kernel.running());
    DWORD code = 0;
    ::GetExitCodeProcess(kernel.process.handle(), &code);
    // The helper ends with code 1, Started with 9, so this shows which of them did it.
    EXPECT_EQ(code, 1u);
    // Ended: nothing is left to do and it is not an error (while this test holds its
    // handle the ended process can still be opened; then the answer is true).
    EXPECT_TRUE(process::kill_if_named(kernel.pid, "sing-box.exe", 5s).has_value());
    EXPECT_EQ(process::kill_if_named(0xFFFFFFF1u, "sing-box.exe", 5s), false);
    // The test still holds a handle to the ended process, so being able to open a PID is not taken
    // as running.
    EXPECT_FALSE(process::is_running(kernel.pid));
    EXPECT_TRUE(process::is_running(lookalike.pid));
}

TEST(ServiceProcess, WaitLimitsInMilliseconds) {
    EXPECT_EQ(process::wait_millis(0ns), 0u);
    // 1.999999 ms is cut to 1, not rounded up to 2.
    EXPECT_EQ(process::wait_millis(1999999ns), 1u);
    EXPECT_EQ(process::wait_millis(2s + 500ms), 2500u);
    // INFINITE is 4294967295, so 4294967294 ms is the longest finite wait and passes unchanged.
    // From there on the result stays at INFINITE: nanoseconds::max() is 9223372036854 ms, which a
    // plain cast to 32 bits would turn into some arbitrary shorter wait.
    EXPECT_EQ(process::wait_millis(std::chrono::milliseconds(INFINITE - 1)), INFINITE - 1);
    EXPECT_EQ(process::wait_millis(std::chrono::milliseconds(INFINITE)), INFINITE);
    EXPECT_EQ(process::wait_millis(std::chrono::nanoseconds::max()), INFINITE);
}

TEST(ServiceProcess, FindByParentListsOnlyChildrenOfTheNamedParent) {
    zorl::test::TempDir tmp;
    const auto kernel_exe = copy_as(tmp.path(), L"sing-box.exe");
    const auto service_exe = copy_as(tmp.path(), L"zorl-service.exe");
    Started service(service_exe, L"spawn \"" + kernel_exe.wstring() + L"\" 30000 sleep 30000");
    // Has the right image name but the wrong parent; a search by name alone would list two
    // processes.
    Started own(kernel_exe, L"sleep 30000");  // parent: this test program
    ASSERT_TRUE(service.running());
    // The service's child is listed once it has started.
    std::vector<std::uint32_t> found;
    // The child starts some time after its parent, so poll for up to 100 × 50 ms, about 5 s. An
    // error ends the test at once instead of being retried.
    for (int i = 0; i < 100 && found.empty(); ++i) {
        const auto r = process::find_by_parent("ZORL-SERVICE.EXE", "sing-box.exe");
        ASSERT_TRUE(r) << r.error();
        found = *r;
        if (found.empty()) ::Sleep(50);
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0], own.pid);
    const std::uint32_t child = found[0];
    EXPECT_TRUE(process::image_path(child).has_value());
    EXPECT_TRUE(process::names_equal(process::image_file_name(*process::image_path(child)),
                                     "sing-box.exe"));

    // Once its parent has gone, the orphan is no longer listed.
    ::TerminateProcess(service.process.handle(), 9);
    ::WaitForSingleObject(service.process.handle(), 5000);
    // Gives up the test's own handle, which would keep the ended parent's process object alive
    // during the poll below. It also leaves process empty, so the destructor has nothing to end.
    service.process.reset();
    // Wine keeps an ended process's object a little while after its last handle closed.
    std::expected<std::vector<std::uint32_t>, std::string> after;
    for (int i = 0; i < 100; ++i) {
        after = process::find_by_parent("zorl-service.exe", "sing-box.exe");
        if (!after || after->empty()) break;
        ::Sleep(50);
    }
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty());
    // Nothing else ends the orphan: Started knew only its parent.
    EXPECT_EQ(process::kill_if_named(child, "sing-box.exe", 5s), true);
}

TEST(ServiceProcess, PidRecordParsing) {
    using pid_record::PidRecord;
    struct Case {
        std::string text;
        std::optional<PidRecord> expected;
    };
    // Accepted are CRLF line ends, blanks around the path, a leading plus, further lines and a
    // missing last newline. The first number must be 1 to 4294967295 and the second must fit 64
    // bits; one more than either maximum is refused rather than wrapped. A bare sign, a minus, two
    // numbers on a line or a blank path also refuse the record.
    const Case cases[] = {
        {"1234\n133000000000000000\nC:\\ProgramData\\zorl-cli\\runtime\\x\\sing-box.exe\n",
         PidRecord{1234, 133000000000000000u,
                   "C:\\ProgramData\\zorl-cli\\runtime\\x\\sing-box.exe"}},
        {"1234\r\n5\r\n  C:\\k\\sing-box.exe  \r\n", PidRecord{1234, 5, "C:\\k\\sing-box.exe"}},
        {"+7\n+8\nk.exe\nextra line\n", PidRecord{7, 8, "k.exe"}},
        {"4294967295\n18446744073709551615\nk.exe", PidRecord{4294967295u, UINT64_MAX, "k.exe"}},
        {"0\n5\nk.exe\n", std::nullopt},
        {"4294967296\n5\nk.exe\n", std::nullopt},
        {"1\n18446744073709551616\nk.exe\n", std::nullopt},
        {"1\n5\n", std::nullopt},
        {"1\n\nk.exe\n", std::nullopt},
        {"1\n5\n   \n", std::nullopt},
        {"+\n5\nk.exe\n", std::nullopt},
        {"-1\n5\nk.exe\n", std::nullopt},
        {"1 2\n5\nk.exe\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(pid_record::parse(c.text), c.expected) << c.text;
}

// What the service relies on in the platform layer's process functions.
TEST(ServiceProcess, AnEndedProcessStillHasItsCreationTime) {
    zorl::test::TempDir tmp;
    Started kernel(copy_as(tmp.path(), L"sing-box.exe"), L"exit 3");
    // Asserts on process, not running(): the child may have ended already.
    ASSERT_TRUE(kernel.process);
    ASSERT_EQ(::WaitForSingleObject(kernel.process.handle(), 10000),
              static_cast<DWORD>(WAIT_OBJECT_0));
    const auto id = zorl::base::process::identity(kernel.process.handle());
    ASSERT_TRUE(id);
    // The open handle keeps the PID from being reused, so both lookups must mean the same process.
    EXPECT_EQ(zorl::base::process::open(kernel.pid), id->creation_time);
    EXPECT_FALSE(process::is_running(kernel.pid));
}

TEST(ServiceProcess, ACommandsGrandchildHoldingItsOutputDoesNotHoldTheCaller) {
    zorl::test::TempDir tmp;
    const auto exe = copy_as(tmp.path(), L"child.exe");
    const std::string program = zorl::base::path_to_utf8(exe);
    const std::vector<std::string> args = {"spawn", program, "20000", "out", "done"};
    const auto started = std::chrono::steady_clock::now();
    const auto out = zorl_tun::run_with_timeout(program, args, 2s);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(out) << out.error();
    EXPECT_NE(out->find("pid "), std::string::npos);
    EXPECT_NE(out->find("done"), std::string::npos);
    // The grandchild keeps the output open for about 20 s. Reading until the last writer closes
    // would take that long, while 6 s leaves slack over the 2 s limit.
    EXPECT_LT(took, 6s);

    // The child itself runs past the limit: killed, and the grandchild does not hold us.
    const std::vector<std::string> slow = {"spawn", program, "20000", "sleep", "20000"};
    const auto t0 = std::chrono::steady_clock::now();
    const auto timed_out = zorl_tun::run_with_timeout(program, slow, 1s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), program + " 超时（1s）已终止");

    // Leave no grandchild behind.
    const auto left = process::find_by_parent("child.exe", "child.exe");
    for (const std::uint32_t pid : left.value_or(std::vector<std::uint32_t>{}))
        (void)process::kill_if_named(pid, "child.exe", 5s);
    const std::string_view text = *out;
    const auto at = text.find("pid ");
    // Skips the four characters of "pid "; stoul stops at the first character that is no digit.
    // The kill goes by name as well, so a PID reused by another program is left alone.
    const auto pid = static_cast<std::uint32_t>(std::stoul(std::string(text.substr(at + 4))));
    (void)process::kill_if_named(pid, "child.exe", 5s);
}

}  // namespace
}  // namespace zorl_service
