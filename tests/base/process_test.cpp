/*
 * Tests how processes are identified, ended and started, using a helper program that sleeps or
 * exits as its arguments tell it. A process is recorded by id, creation time and image path
 * together, since Windows reuses ids, and the terminate tests check that a mismatch in either of
 * the last two spares the process. The ChildProcess tests then follow ownership of a started child
 * through grace periods, jobs, moves and destruction. The last group covers launch failure, pipes,
 * the working folder and argument quoting.
 */
#include "base/process.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/job.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "base/win.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl::base::process {
// Readable outcomes in failure messages.
void PrintTo(const KillOutcome& k, std::ostream* os) {
    // Indexed by the numeric value of the kind, so the names must stay in the order of the
    // enumerators.
    static const char* const names[] = {"gone", "not_ours", "killed", "failed"};
    *os << names[static_cast<int>(k.kind)];
    if (k.kind == KillOutcome::Kind::failed) *os << "(" << k.error << ")";
}
}  // namespace zorl::base::process

namespace zorl::base {
namespace {

using namespace std::chrono_literals;
using namespace process;
using zorl::test::Child;
using zorl::test::TempDir;

std::string child_exe() { return zorl::base::path_to_utf8(zorl::test::test_child_path()); }

// ---------------------------------------------------------------- process identity

TEST(ProcessIdentity, NamesTheRunningProgram) {
    // The sleep of 30 seconds is far longer than the test needs, so the child is still running at
    // each check.
    Child child({L"sleep", L"30000"});
    ASSERT_TRUE(child.started());
    const auto id = process::identity(child.handle());
    ASSERT_TRUE(id.has_value());
    EXPECT_NE(id->creation_time, 0u);
    EXPECT_TRUE(path::canonical_eq(id->image_path, child_exe())) << id->image_path;
    // open takes just the id and yields the creation time of the process behind it, which must
    // agree with the one read through the handle.
    EXPECT_EQ(process::open(child.pid()), id->creation_time);

    // Another process has another creation time or path.
    const auto self = process::identity(::GetCurrentProcess());
    ASSERT_TRUE(self.has_value());
    EXPECT_FALSE(path::canonical_eq(self->image_path, id->image_path));
}

TEST(ProcessIdentity, IsAliveOnlyForTheRecordedProgram) {
    Child child({L"sleep", L"30000"});
    ASSERT_TRUE(child.started());
    const process::ProcessRecord rec = child.record();
    EXPECT_TRUE(process::is_alive(rec));

    // The path compares in canonical form.
    process::ProcessRecord respelled = rec;
    respelled.image_path = zorl::base::narrow(zorl::base::widen(rec.image_path));
    // Forward slashes and ASCII capitals change the text but not the file it names, so the record
    // must still match.
    for (char& c : respelled.image_path) {
        if (c == '\\') c = '/';
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    EXPECT_TRUE(process::is_alive(respelled)) << respelled.image_path;

    process::ProcessRecord other_time = rec;
    // The creation time is compared exactly: a difference of a single unit already means another
    // process.
    other_time.creation_time += 1;
    EXPECT_FALSE(process::is_alive(other_time));
    process::ProcessRecord other_path = rec;
    other_path.image_path = "C:\\windows\\system32\\ipconfig.exe";
    EXPECT_FALSE(process::is_alive(other_path));

    // Ended, while this test still holds a handle that keeps the process object: it no
    // longer runs, but its creation time can still be read.
    child.kill();
    EXPECT_FALSE(process::is_alive(rec));
    EXPECT_EQ(process::open(rec.pid), rec.creation_time);
    child.close();
    EXPECT_FALSE(process::is_alive(rec));
    // With the last handle closed the system drops the object when it likes (wine keeps it
    // a little while): nothing, or still the ended process's own creation time.
    const auto after_close = process::open(rec.pid);
    EXPECT_TRUE(!after_close || *after_close == rec.creation_time);
}

TEST(ProcessIdentity, NothingForAnIdThatNamesNoProcess) {
    // Process ids are multiples of four; this one is never handed out.
    EXPECT_EQ(process::open(0xFFFFFFF1u), std::nullopt);
    EXPECT_FALSE(process::is_alive({0xFFFFFFF1u, 1, child_exe()}));
}

// ---------------------------------------------------------------- terminate

TEST(ProcessTerminate, KillsTheRecordedProgramAndWaitsForItsEnd) {
    Child child({L"sleep", L"30000"});
    ASSERT_TRUE(child.started());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(process::terminate(child.record(), 5000ms), KillOutcome::killed());
    // Well below the limit of 5 seconds given to terminate, so it returned because the process
    // ended and not because its wait ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    // A wait of zero only asks for the present state, so it succeeds just when the end came
    // earlier.
    EXPECT_TRUE(child.ends_within(0));  // ended before terminate returned
    // The child was asleep and had no exit of its own to report; 1 is the code the termination
    // gave it.
    EXPECT_EQ(child.exit_code(), 1u);
}

TEST(ProcessTerminate, LeavesAnotherProgramUnderTheSameIdAlone) {
    Child child({L"sleep", L"30000"});
    ASSERT_TRUE(child.started());
    process::ProcessRecord other_time = child.record();
    // Creation times count units of 100 nanoseconds, so 10,000,000 of them make one second.
    other_time.creation_time -= 10'000'000;  // a process that started a second earlier
    EXPECT_EQ(process::terminate(other_time, 1000ms), KillOutcome::not_ours());
    process::ProcessRecord other_path = child.record();
    other_path.image_path = "C:\\Program Files\\zorl-cli\\runtime\\sing-box.exe";
    EXPECT_EQ(process::terminate(other_path, 1000ms), KillOutcome::not_ours());
    // Both refused calls named the id of this live child, so it must have survived them.
    EXPECT_TRUE(child.running());
}

TEST(ProcessTerminate, AnEndedProcessIsGone) {
    Child child({L"exit", L"3"});
    ASSERT_TRUE(child.started());
    // Waiting for the end first keeps the test from racing the child, which would otherwise
    // perhaps be killed and not found gone.
    ASSERT_TRUE(child.ends_within(10000));
    const process::ProcessRecord rec = child.record();
    // Still held open by this test ...
    EXPECT_EQ(process::terminate(rec, 1000ms), KillOutcome::gone());
    // Still the child's own code, so terminate did not replace it with its 1.
    EXPECT_EQ(child.exit_code(), 3u);
    // ... and released.
    child.close();
    EXPECT_EQ(process::terminate(rec, 1000ms), KillOutcome::gone());
    EXPECT_EQ(process::terminate({0xFFFFFFF1u, 1, child_exe()}, 1000ms), KillOutcome::gone());
}

// ---------------------------------------------------------------- owned child processes

// test_child started through process::start with the given steps and no standard handles.
ChildProcess start_child(const std::vector<std::wstring>& steps) {
    const std::wstring exe = zorl::test::test_child_path().wstring();
    // The command line starts with the program itself, because the child's C runtime takes the
    // first word as argv[0] and the steps must follow it.
    std::wstring line = quote_argument(exe);
    for (const auto& s : steps) line += L" " + quote_argument(s);
    auto started = start(exe, std::move(line), CREATE_NO_WINDOW, {});
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().describe());
    // A failed start is recorded above without stopping the test, and the caller gets an empty
    // ChildProcess; callers therefore assert valid() before going on.
    return started ? std::move(*started) : ChildProcess{};
}

TEST(ChildProcess, EndLetsAChildThatExitsWithinTheGraceGo) {
    // The child leaves by itself after about 200 ms, far inside the grace of 10 seconds used
    // below.
    ChildProcess child = start_child({L"sleep", L"200", L"exit", L"7"});
    ASSERT_TRUE(child.valid());
    EXPECT_NE(child.pid(), 0u);
    EXPECT_TRUE(child.running());
    // While the child runs there is no exit code, and none is made up.
    EXPECT_EQ(child.exit_code(), std::nullopt);
    EXPECT_EQ(child.end(10s), Ending::exited);
    EXPECT_FALSE(child.running());
    EXPECT_EQ(child.exit_code(), 7u);  // its own exit, not a termination
}

TEST(ChildProcess, EndTerminatesAChildThatOutlivesTheGraceAndWaitsForIt) {
    ChildProcess child = start_child({L"sleep", L"30000"});
    ASSERT_TRUE(child.valid());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(child.end(300ms), Ending::terminated);
    // The grace must be granted in full before the child is terminated, hence a lower bound.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
    EXPECT_FALSE(child.running());  // ended by the time end returns
    EXPECT_EQ(child.exit_code(), 1u);
    // Ending an ended child again finds it gone.
    EXPECT_EQ(child.end(), Ending::exited);
}

TEST(ChildProcess, EndsWithTheJobItJoined) {
    auto job = job::Job::create();
    ASSERT_TRUE(job.has_value()) << job.error().describe();
    ChildProcess child = start_child({L"sleep", L"30000"});
    ASSERT_TRUE(child.valid());
    ASSERT_TRUE(child.join(*job).has_value());
    BOOL in_job = FALSE;
    ASSERT_TRUE(::IsProcessInJob(child.handle(), job->get(), &in_job));
    EXPECT_TRUE(in_job);
    // The child outlasts this short wait, so joining the job does not end it, and the end seen
    // below comes from closing the job.
    EXPECT_FALSE(child.wait(200ms));
    job->reset();  // the last handle of the job closes: kill-on-close ends the child
    EXPECT_TRUE(child.wait(10s));
}

TEST(ChildProcess, AMovedFromChildOwnsNothing) {
    ChildProcess child = start_child({L"sleep", L"30000"});
    ASSERT_TRUE(child.valid());
    // Kept before the move, because afterwards the source reports null and 0 and could not show
    // what was handed over.
    const HANDLE raw = child.handle();
    const std::uint32_t pid = child.pid();

    ChildProcess moved(std::move(child));
    EXPECT_FALSE(child.valid());
    EXPECT_EQ(child.handle(), nullptr);
    EXPECT_EQ(child.thread(), nullptr);
    EXPECT_EQ(child.pid(), 0u);
    EXPECT_FALSE(child.running());
    EXPECT_EQ(child.end(), Ending::exited);  // nothing to end
    EXPECT_TRUE(moved.running());            // the moved-from end left the child alone
    EXPECT_EQ(moved.handle(), raw);
    EXPECT_EQ(moved.pid(), pid);

    ChildProcess assigned;
    assigned = std::move(moved);
    EXPECT_FALSE(moved.valid());
    EXPECT_EQ(assigned.pid(), pid);
    // Shows that ownership survived two moves: the last holder can still end the sleeping child.
    EXPECT_EQ(assigned.end(), Ending::terminated);
}

TEST(ChildProcess, DestroyingItLeavesTheChildRunning) {
    ChildProcess child = start_child({L"sleep", L"30000"});
    ASSERT_TRUE(child.valid());
    // Opened while the child is still held, so the id surely names it; the watcher's own handle
    // then lets the test see the child after the owner has let go.
    zorl::test::Opened watcher(child.pid(), "test_child.exe");
    ASSERT_TRUE(watcher.valid());
    child = ChildProcess{};  // closes its handles only
    EXPECT_TRUE(watcher.running());
}  // the watcher ends it

TEST(StartProcess, ReportsAProgramThatCannotStart) {
    const auto started = start(L"C:\\no\\such\\program.exe", L"program.exe", 0, {});
    ASSERT_FALSE(started.has_value());
    // The error carries a system code, not just the fact of a failure.
    EXPECT_NE(started.error().code, 0u);
}

TEST(StartProcess, RunsTheChildInTheGivenWorkingFolder) {
    auto pipe = output_pipe();
    ASSERT_TRUE(pipe.has_value()) << pipe.error().describe();
    // Only the write end goes to the child.
    DWORD flags = 0;
    ASSERT_TRUE(::GetHandleInformation(pipe->write.get(), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, static_cast<DWORD>(HANDLE_FLAG_INHERIT));
    ASSERT_TRUE(::GetHandleInformation(pipe->read.get(), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);

    TempDir dir;
    wchar_t system[MAX_PATH] = {};
    ASSERT_NE(::GetSystemDirectoryW(system, MAX_PATH), 0u);
    const std::wstring cmd = std::wstring(system) + L"\\cmd.exe";
    auto started = start(cmd, quote_argument(cmd) + L" /c cd", CREATE_NO_WINDOW,
                         {.output = pipe->write.get()}, dir.path().wstring());
    // This copy of the write end must go before reading: while any write handle is open the pipe
    // has no end, and the loop below would block after the child's last output.
    pipe->write.reset();
    ASSERT_TRUE(started.has_value()) << started.error().describe();
    std::string out;
    char buffer[4096];
    DWORD n = 0;
    // ReadFile fails once the last write handle is closed and the pipe is drained, which is what
    // ends the loop.
    while (::ReadFile(pipe->read.get(), buffer, sizeof(buffer), &n, nullptr) && n > 0)
        out.append(buffer, n);
    // The output is read before this wait, because a child blocked on a full pipe would not exit
    // until someone empties it.
    EXPECT_TRUE(started->wait(10s));
    // cmd ends the folder it prints with a line break, which has to go before the paths are
    // compared.
    const std::string printed(zorl::base::trim_unicode(out));
    EXPECT_TRUE(path::canonical_eq(printed, zorl::base::path_to_utf8(dir.path())))
        << printed << " / " << zorl::base::path_to_utf8(dir.path());
}

TEST(StartProcess, QuotesArgumentsByTheCRuntimeRules) {
    EXPECT_EQ(quote_argument(L"/flushdns"), L"/flushdns");
    // An empty argument needs its pair of quotes, or it would vanish between the spaces of the
    // command line.
    EXPECT_EQ(quote_argument(L""), L"\"\"");
    EXPECT_EQ(quote_argument(L"a b"), L"\"a b\"");
    // An inner quote is escaped with a backslash, but without a blank the argument gets no
    // enclosing quotes.
    EXPECT_EQ(quote_argument(L"a\"b"), L"a\\\"b");
    // A backslash before the closing quote would escape that quote, so it is doubled; in the next
    // case there are no enclosing quotes, and it stays single.
    EXPECT_EQ(quote_argument(L"C:\\dir with space\\"), L"\"C:\\dir with space\\\\\"");
    EXPECT_EQ(quote_argument(L"C:\\dir\\"), L"C:\\dir\\");
}

}  // namespace
}  // namespace zorl::base
