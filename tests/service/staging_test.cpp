// Staging runs on the real files: the stand-in kernel and a dummy driver library whose
// digests were compiled into the tests' identity.
#include "src/service/staging.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "base/file.hpp"
#include "tests/service/service_identity.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/walk_swap.hpp"

namespace zorl_service {
namespace {

using zorl_tun::TunErrorCode;

// Flattens a staging result into one line, so a single comparison checks both the error code and
// its text. Success becomes "ok" and drops the path, so a test that needs the path keeps the
// result itself.
std::string verdict(const std::expected<std::filesystem::path, TunServerError>& r) {
    if (r) return "ok";
    return fmt::format("{}: {}", zorl_tun::to_text(r.error().code), r.error().message);
}

// A failed read becomes the text "<missing>", so a comparison with real file bytes fails with a
// readable value and no empty result is dereferenced.
std::string read(const std::filesystem::path& p) {
    auto bytes = zorl::base::read_file(p);
    return bytes ? *bytes : std::string("<missing>");
}

FILETIME written_at(const std::filesystem::path& p) {
    // Zeroed first, so a failed query gives a zero time and not stack contents.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ::GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data);
    return data.ftLastWriteTime;
}

// An install folder with the runtime as the installer leaves it, and an empty data folder.
struct Staging {
    zorl::test::TempDir tmp;
    std::filesystem::path install = tmp.path() / L"Program Files" / L"zorl-cli";
    std::filesystem::path data = tmp.path() / L"ProgramData" / L"zorl-cli";
    // Both digests are plain members so that a test can spoil them after construction; stage()
    // reads them at each call.
    std::string kernel_sha = ZORL_TEST_KERNEL_SHA256;
    std::string wintun_sha = ZORL_TEST_DRIVER_SHA256;
    // Built from data and kernel_sha, which must stay declared above it because members are
    // initialised in declaration order. It is computed once: changing kernel_sha later does not
    // move it.
    std::filesystem::path staged_dir = data / L"runtime" / zorl::base::path_from_utf8(kernel_sha);

    Staging() {
        std::filesystem::create_directories(install / L"runtime");
        // The data folder is left without a runtime folder, so the existence of that folder later
        // shows that staging has written something.
        std::filesystem::create_directories(data);
        std::filesystem::copy_file(zorl::test::kernel_file(),
                                   install / L"runtime" / L"sing-box.exe");
        std::filesystem::copy_file(zorl::test::driver_file(), install / L"runtime" / L"wintun.dll");
    }
    std::expected<std::filesystem::path, TunServerError> stage() {
        return runtime::stage(install, data, kernel_sha, wintun_sha);
    }
};

TEST(RuntimeStaging, DigestTextIsLowerCaseHex) {
    EXPECT_EQ(runtime::file_sha256(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(runtime::file_sha256("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Ties the run-time digest to the one compiled into the tests; if they differed, the staging
    // tests below would fail for that reason alone.
    EXPECT_EQ(runtime::file_sha256(read(zorl::test::kernel_file())), ZORL_TEST_KERNEL_SHA256);
}

TEST(RuntimeStaging, StagesBothFilesAndASecondStartWritesNothing) {
    Staging s;
    const auto staged = s.stage();
    ASSERT_EQ(verdict(staged), "ok");
    EXPECT_EQ(*staged, s.staged_dir / L"sing-box.exe");
    EXPECT_EQ(read(*staged), read(zorl::test::kernel_file()));
    EXPECT_EQ(read(s.staged_dir / L"wintun.dll"), read(zorl::test::driver_file()));
    // The copy must not leave its temporary name behind next to the finished file.
    EXPECT_FALSE(std::filesystem::exists(s.staged_dir / L"sing-box.tmp"));

    // The write times are taken before a 30 ms pause, so a second start that rewrote a file, even
    // with the same bytes, would show a later time.
    const FILETIME kernel_before = written_at(*staged);
    const FILETIME wintun_before = written_at(s.staged_dir / L"wintun.dll");
    ::Sleep(30);
    ASSERT_EQ(verdict(s.stage()), "ok");
    const FILETIME kernel_after = written_at(*staged);
    EXPECT_EQ(::CompareFileTime(&kernel_before, &kernel_after), 0);
    const FILETIME wintun_after = written_at(s.staged_dir / L"wintun.dll");
    EXPECT_EQ(::CompareFileTime(&wintun_before, &wintun_after), 0);
}

TEST(RuntimeStaging, AnAlteredStagedFileIsReplacedAndAnAlteredSourceRefused) {
    Staging s;
    ASSERT_EQ(verdict(s.stage()), "ok");
    // Cutting the file to 3 bytes changes its digest but not the folder name, which comes from the
    // kernel's digest. The repair therefore depends on checking the file's content.
    std::filesystem::resize_file(s.staged_dir / L"wintun.dll", 3);
    ASSERT_EQ(verdict(s.stage()), "ok");
    EXPECT_EQ(read(s.staged_dir / L"wintun.dll"), read(zorl::test::driver_file()));

    // The source changes too: the start fails and names the digest it found.
    std::filesystem::resize_file(s.staged_dir / L"wintun.dll", 3);
    // With the staged copy and the source both cut, no copy with the expected digest is left to
    // stage.
    std::filesystem::resize_file(s.install / L"runtime" / L"wintun.dll", 3);
    // The expected digest is computed from the cut file rather than written out; the first test
    // pins the function itself to known values.
    const std::string found = runtime::file_sha256(read(s.install / L"runtime" / L"wintun.dll"));
    EXPECT_EQ(verdict(s.stage()),
              "runtime_missing: wintun.dll 的哈希与编译进服务的值不符（实际 " + found + "）");
}

TEST(RuntimeStaging, RefusesBeforeCopyingAnything) {
    struct Case {
        std::string name;
        // Runs on a complete, valid fixture just before stage(), so each case differs from a
        // working start by one change.
        std::function<void(Staging&)> arrange;
        std::string expected;
    };
    // The first three cases share one message: an empty digest, one of 63 digits and one holding a
    // 'g' all fail the same check of form. The others have well-formed digests and fail on the
    // install folder.
    const Case cases[] = {
        {"no digest in this build", [](Staging& s) { s.kernel_sha.clear(); },
         "runtime_missing: 这份构建里没有随包运行时（构建时没找到 sing-box.exe 或 wintun.dll）"},
        {"63-digit driver digest", [](Staging& s) { s.wintun_sha.pop_back(); },
         "runtime_missing: 这份构建里没有随包运行时（构建时没找到 sing-box.exe 或 wintun.dll）"},
        {"non-hex kernel digest", [](Staging& s) { s.kernel_sha[5] = 'g'; },
         "runtime_missing: 这份构建里没有随包运行时（构建时没找到 sing-box.exe 或 wintun.dll）"},
        {"missing driver",
         [](Staging& s) { std::filesystem::remove(s.install / L"runtime" / L"wintun.dll"); },
         "runtime_missing: 安装目录里缺少 wintun.dll"},
        {"kernel is a folder",
         [](Staging& s) {
             // The file has to go first, since a folder cannot be created under a name that a file
             // holds. The path then exists but is no regular file, and is reported as missing.
             std::filesystem::remove(s.install / L"runtime" / L"sing-box.exe");
             std::filesystem::create_directory(s.install / L"runtime" / L"sing-box.exe");
         },
         "runtime_missing: 安装目录里缺少 sing-box.exe"},
        {"no install folder", [](Staging& s) { std::filesystem::remove_all(s.install); },
         "runtime_missing: 安装目录里缺少 sing-box.exe"},
    };
    for (const Case& c : cases) {
        Staging s;
        c.arrange(s);
        EXPECT_EQ(verdict(s.stage()), c.expected) << c.name;
        // Also covers the missing driver: the kernel there is intact, yet it must not be copied
        // before the driver's absence is noticed.
        EXPECT_FALSE(std::filesystem::exists(s.data / L"runtime")) << c.name;
    }
}

TEST(RuntimeStaging, AnUpperCaseDigestPassesTheFormButNeverMatches) {
    Staging s;
    // The cast to unsigned char is needed because std::toupper has undefined behaviour for
    // negative values.
    for (char& c : s.kernel_sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The reported digest is the lower-case one computed from the file, so the comparison is by
    // exact case even though the form check accepts capitals.
    EXPECT_EQ(verdict(s.stage()),
              "runtime_missing: sing-box.exe 的哈希与编译进服务的值不符（实际 " +
                  std::string(ZORL_TEST_KERNEL_SHA256) + "）");
}

TEST(RuntimeStaging, AKernelStagedBeforeTheDriverFailsStaysInPlace) {
    Staging s;
    // The driver is present, so the presence check passes, and its wrong digest shows up after the
    // kernel has been copied.
    std::filesystem::resize_file(s.install / L"runtime" / L"wintun.dll", 1);
    EXPECT_TRUE(
        verdict(s.stage()).starts_with("runtime_missing: wintun.dll 的哈希与编译进服务的值不符"));
    EXPECT_EQ(read(s.staged_dir / L"sing-box.exe"), read(zorl::test::kernel_file()));
}

TEST(RuntimeStaging, OldKernelFoldersArePrunedAndEverythingElseKept) {
    Staging s;
    const auto runtime = s.data / L"runtime";
    // Pruning goes by the name's form: 64 hex digits in either case. The names below each break
    // one condition, to show that the rest is kept.
    const std::string old_digest(64, 'a');
    const std::string upper_digest(64, 'B');
    // The subfolder makes the old folder non-empty, so removing it has to be recursive.
    std::filesystem::create_directories(runtime / zorl::base::path_from_utf8(old_digest) / L"sub");
    std::filesystem::create_directories(runtime / zorl::base::path_from_utf8(upper_digest));
    std::filesystem::create_directories(runtime / L"backup");
    // All hex digits but one short of 64, so length alone saves this folder.
    std::filesystem::create_directories(runtime / std::wstring(63, L'c'));
    zorl::test::TempDir files;
    // A perfect digest name, but on a regular file; pruning removes folders.
    const auto digest_file = runtime / std::wstring(64, L'd');
    std::filesystem::copy_file(zorl::test::driver_file(), digest_file);
    ASSERT_EQ(verdict(s.stage()), "ok");
    EXPECT_FALSE(std::filesystem::exists(runtime / zorl::base::path_from_utf8(old_digest)));
    EXPECT_FALSE(std::filesystem::exists(runtime / zorl::base::path_from_utf8(upper_digest)));
    EXPECT_TRUE(std::filesystem::is_directory(runtime / L"backup"));
    EXPECT_TRUE(std::filesystem::is_directory(runtime / std::wstring(63, L'c')));
    EXPECT_TRUE(std::filesystem::is_regular_file(digest_file));
    EXPECT_TRUE(std::filesystem::is_regular_file(s.staged_dir / L"sing-box.exe"));
}

// A folder of an old kernel is deleted through handles: a subfolder that is made to lead out of
// it while the deletion walks it (a junction on Windows; here the outside folder is moved into
// its place, which a walk by path would then reach) loses nothing of what lies outside.
TEST(RuntimeStaging, PruningNeverReachesWhatIsSwappedIntoAnOldKernelFolder) {
    Staging s;
    const auto old_dir = s.data / L"runtime" / std::wstring(64, L'a');
    std::filesystem::create_directories(old_dir / L"sub");
    std::filesystem::copy_file(zorl::test::driver_file(), old_dir / L"sub" / L"wintun.dll");
    const auto outside = s.tmp.path() / L"outside";
    std::filesystem::create_directories(outside);
    zorl::base::FileHandle keep(::CreateFileW((outside / L"keep.txt").c_str(), GENERIC_WRITE, 0,
                                              nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(zorl::base::write_all(keep.get(), "keep"));
    // The file was opened without sharing, so it is closed before its folder is moved and the file
    // is read again.
    keep.reset();
    // Must be in place before stage(), because the pruning walk runs inside that call.
    zorl::test::SwapFolderDuringWalk swap(L"sub", s.tmp.path() / L"away", outside);
    const auto staged = s.stage();
    ASSERT_EQ(verdict(staged), "ok");
    // Proves that the swap really happened during the walk, without which the test would show
    // nothing about it.
    ASSERT_TRUE(swap.swapped());
    // Read through the old kernel's path, since the outside folder now stands there.
    EXPECT_EQ(read(old_dir / L"sub" / L"keep.txt"), "keep");
}

TEST(RuntimeStaging, ARuntimeFolderLinkedOutOfTheInstallFolderIsRefused) {
    Staging s;
    zorl::test::TempDir elsewhere;
    // The linked folder holds the right files with the right digests, so its location is the one
    // reason left for a refusal.
    std::filesystem::copy_file(zorl::test::kernel_file(), elsewhere.path() / L"sing-box.exe");
    std::filesystem::copy_file(zorl::test::driver_file(), elsewhere.path() / L"wintun.dll");
    std::filesystem::remove_all(s.install / L"runtime");
    const auto link = s.install / L"runtime";
    // Creating a link can need a privilege the test account lacks, so failure skips the test.
    if (!::CreateSymbolicLinkW(link.c_str(), elsewhere.path().c_str(),
                               SYMBOLIC_LINK_FLAG_DIRECTORY))
        GTEST_SKIP() << "no directory links here (Win32 " << ::GetLastError() << ")";
    // exists() follows the link, so this catches a link that was created but does not resolve.
    if (!std::filesystem::exists(link / L"sing-box.exe"))
        GTEST_SKIP() << "the link does not lead anywhere here";
    EXPECT_EQ(verdict(s.stage()), "runtime_missing: 运行时目录不在安装目录下");
}

}  // namespace
}  // namespace zorl_service
