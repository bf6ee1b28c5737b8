/*
 * Checks against real child processes how a program is identified, tested for life and ended, and
 * how two spellings of a path are compared. A record ties a process id to a creation time and an
 * image path, since an id alone can be reused by another program. The tests take the record from a
 * Child, change one part at a time and expect is_alive and terminate to turn the changed record
 * down. The order of kill, close and the checks matters, because an open handle keeps an ended
 * process readable.
 */
#include "zorl-tun/windows/process.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/text.hpp"
#include "base/win.hpp"
#include "tests/tun/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl_tun::process {
// Readable outcomes in failure messages.
void PrintTo(const KillOutcome& k, std::ostream* os) {
    // Indexed by the numeric value of the kind, so the texts must stand in the order of the
    // enumerators. A new kind without a text here would read past the end of the array.
    static const char* const names[] = {"Gone", "NotOurs", "Killed", "Failed"};
    *os << names[static_cast<int>(k.kind)];
    if (k.kind == KillOutcome::Kind::Failed) *os << "(" << k.error << ")";
}
}  // namespace zorl_tun::process

namespace zorl_tun {
namespace {

using namespace std::chrono_literals;
using process::KillOutcome;
using testing::Child;
using zorl::testing::TempDir;

std::string child_exe() { return zorl::base::path_to_utf8(testing::test_child_path()); }

// ---------------------------------------------------------------- process identity

TEST(ProcessIdentity, NamesTheRunningProgram) {
    Child child({L"sleep", L"30000"});
    ASSERT_TRUE(child.started());
    const auto id = process::identity(child.handle());
    ASSERT_TRUE(id.has_value());
    EXPECT_NE(id->creation_time, 0u);
    EXPECT_TRUE(path::canonical_eq(id->image_path, child_exe())) << id->image_path;
    // Lookup by id and lookup by handle must agree on the creation time. An empty optional also
    // fails this comparison, so the check covers the case where the id can't be opened.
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
    // Only separators and ASCII letters change, byte by byte. Bytes of multi-byte characters are
    // left alone, so the text stays valid UTF-8.
    for (char& c : respelled.image_path) {
        if (c == '\\') c = '/';
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    EXPECT_TRUE(process::is_alive(respelled)) << respelled.image_path;

    process::ProcessRecord other_time = rec;
    // The smallest possible difference is enough, because creation times compare exactly and
    // without tolerance.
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
    // The path is that of a real program and the time is not zero, so the id is what makes this
    // record fail.
    EXPECT_FALSE(process::is_alive({0xFFFFFFF1u, 1, child_exe()}));
}

// ---------------------------------------------------------------- terminate

TEST(ProcessTerminate, KillsTheRecordedProgramAndWaitsForItsEnd) {
    Child child({L"sleep", L"30000"});
    ASSERT_TRUE(child.started());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(process::terminate(child.record(), 5000ms), KillOutcome::killed());
    // The bound lies below the 5 s allowed to terminate, so a call that merely sat out its timeout
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_TRUE(child.ends_within(0));  // ended before terminate returned
    EXPECT_EQ(child.exit_code(), 1u);
}

TEST(ProcessTerminate, LeavesAnotherProgramUnderTheSameIdAlone) {
    Child child({L"sleep", L"30000"});
    ASSERT_TRUE(child.started());
    process::ProcessRecord other_time = child.record();
    other_time.creation_time -= 10'000'000;  // a process that started a second earlier
    // Each record differs from the child in one part only. That shows time and path are both
    // required to match before anything is killed.
    EXPECT_EQ(process::terminate(other_time, 1000ms), KillOutcome::not_ours());
    process::ProcessRecord other_path = child.record();
    other_path.image_path = "C:\\Program Files\\zorl-cli\\runtime\\sing-box.exe";
    EXPECT_EQ(process::terminate(other_path, 1000ms), KillOutcome::not_ours());
    // Checked after both refusals, so a kill by either call would show up here.
    EXPECT_TRUE(child.running());
}

TEST(ProcessTerminate, AnEndedProcessIsGone) {
    Child child({L"exit", L"3"});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.ends_within(10000));
    const process::ProcessRecord rec = child.record();
    // Still held open by this test ...
    EXPECT_EQ(process::terminate(rec, 1000ms), KillOutcome::gone());
    // The child's own exit code 3 must survive. A code of 1, as in the kill test above, would mean
    // the ended process was reported or treated as killed.
    EXPECT_EQ(child.exit_code(), 3u);
    // ... and released.
    child.close();
    EXPECT_EQ(process::terminate(rec, 1000ms), KillOutcome::gone());
    EXPECT_EQ(process::terminate({0xFFFFFFF1u, 1, child_exe()}, 1000ms), KillOutcome::gone());
}

// ---------------------------------------------------------------- paths

TEST(CanonicalPath, ToleratesCaseSeparatorsAndRedundantParts) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"C:/Program Files/X/sing-box.exe", R"(c:\program files\x\.\SING-BOX.EXE)", true},
        {R"(\\?\C:\Program Files\X\sing-box.exe)", R"(C:\Program Files\X\sing-box.exe)", true},
        {R"(C:\a\b\..\c)", R"(c:\a\c)", true},
        {R"(C:\a\\b\)", R"(c:\a\b)", true},
        {R"(..\..\x)", "x", true},
        {R"(C:\a\c)", R"(C:\a\d)", false},
        {R"(C:\a\c)", R"(D:\a\c)", false},
        {R"(C:\a\sing-box.exe)", R"(C:\a\sing-box.exe.bak)", false},
        {"C:\\ÄÖ\\Файл.EXE", "c:\\äö\\файл.exe", true},
        {"C:\\İ", "c:\\i\xCC\x87", true},
        {"", "", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(path::canonical_eq(c.a, c.b), c.equal) << c.a << " | " << c.b;
    EXPECT_EQ(path::canonical_form("C:/Program Files/X/./sing-box.exe/"),
              R"(c:\program files\x\sing-box.exe)");
    // The first parent part removes X, the second removes the drive, and the third finds nothing
    // to remove. What remains is the folded y.
    EXPECT_EQ(path::canonical_form(R"(\\?\C:\X\..\..\..\Y)"), "y");
}

TEST(CanonicalPath, ResolvesExistingFilesThroughTheFileSystem) {
    TempDir dir;
    const auto file = dir.path() / L"Some File.TXT";
    ASSERT_TRUE(
        zorl::base::replace_file(file, "x", L".tmp", zorl::base::TempOpen::create_or_truncate));
    const std::string plain = zorl::base::path_to_utf8(file);
    std::string respelled = plain;
    for (char& c : respelled)
        c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The file exists here, unlike the made-up paths above, and all accepted spellings must lead
    // to it. The directory sub is not created by this test, so the spelling through it must work
    // without that directory.
    EXPECT_TRUE(path::canonical_eq(plain, respelled));
    EXPECT_TRUE(path::canonical_eq(plain, R"(\\?\)" + plain));
    EXPECT_TRUE(path::canonical_eq(
        plain, zorl::base::path_to_utf8(dir.path() / L"sub" / L".." / L"Some File.TXT")));
    // The second file is not created, so an existing and an absent path are compared and must come
    // out different.
    EXPECT_FALSE(path::canonical_eq(plain, zorl::base::path_to_utf8(dir.path() / L"Other.TXT")));
}

}  // namespace
}  // namespace zorl_tun
