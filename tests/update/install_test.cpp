// The install hand-over: package formats, the installers' command lines, ZIP packages, and
// the real hand-over in a process of its own (update_handover) against the stand-in
// installer (fake_installer), which records how it was started.
#include "src/update/install.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.hpp"
#include "base/text.hpp"
#include "src/update/zip.hpp"
#include "tests/support/fake_kernel.hpp"
#include "tests/support/fixture_path.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sync.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/update/update_test_support.hpp"

namespace zorl_cli::update {
namespace {

using namespace zorl::test::update;
using namespace std::chrono_literals;

// Tests the install step from the raw package bytes to the started installer. The first tests call
// the pieces directly: format detection, argument quoting for each installer kind, complete
// command lines and ZIP extraction. The hand-over tests run the whole path in a separate process
// through hand_over_run(), which redirects the temporary folder, collects the installer's record
// and waits for the installer to end. A successful run gives exit code 0 and a record of two
// lines; a failed one gives code 3, a message followed by "ready", and no record.
TEST(UpdatePackageFormat, RecognisedByMagicBytes) {
    using F = std::optional<PackageFormat>;
    // Near misses stand beside the accepted prefixes: a fourth PK pair is refused, seven of the
    // eight MSI bytes are not enough, and MZ needs both letters in that order. Empty input has no
    // format and must not be read past its end.
    const std::pair<std::string, F> cases[] = {
        {std::string("PK\x03\x04rest", 8), PackageFormat::zip},
        {std::string("PK\x05\x06", 4), PackageFormat::zip},
        {std::string("PK\x07\x08", 4), PackageFormat::zip},
        {std::string("PK\x01\x02", 4), std::nullopt},
        {"MZ", PackageFormat::nsis},
        {"MZ\x90", PackageFormat::nsis},
        {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), PackageFormat::msi},
        {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A", 7), std::nullopt},
        {"ZM", std::nullopt},
        {"M", std::nullopt},
        {"", std::nullopt},
        {"#!/bin/sh", std::nullopt},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(sniff_format(bytes_of(bytes)), expected) << bytes;
    }
}

TEST(UpdateInstallerArguments, MsiPropertyEscaping) {
    // The result is placed inside a quoted property value, so a quote that wraps an argument is
    // written twice and a quote within it four times. An argument that starts with a dash and
    // contains an equals sign is wrapped only after the first one: -x=1=2 3 becomes -x=""1=2 3"".
    // Without the dash, as in name=a b, the whole argument is wrapped.
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"", L"\"\"\"\""},
        {L"--autostart", L"--autostart"},
        {L"C:\\plain\\path", L"C:\\plain\\path"},
        {L"a b", L"\"\"a b\"\""},
        {L"a\"b", L"\"\"a\"\"\"\"b\"\""},
        {L"say \"hi\"", L"\"\"say \"\"\"\"hi\"\"\"\"\"\""},
        {L"--name=a b", L"--name=\"\"a b\"\""},
        {L"--q=\"x\"", L"--q=\"\"\"\"\"\"x\"\"\"\"\"\""},
        {L"-x=1=2 3", L"-x=\"\"1=2 3\"\""},
        {L"-x y", L"\"\"-x y\"\""},
        {L"name=a b", L"\"\"name=a b\"\""},
    };
    for (const auto& [arg, expected] : cases) {
        EXPECT_EQ(escape_msi_argument(arg), expected) << zorl::base::narrow(arg);
    }
}

TEST(UpdateInstallerArguments, NsisCommandLineEscaping) {
    // Spaces, tabs, a leading slash or an empty argument cause quoting; an inner quote alone only
    // gets a backslash. Backslashes are doubled just where a quote follows them: one before an
    // inner quote becomes three, counting the one that escapes the quote, and a trailing one is
    // doubled only if a closing quote is added. That is why the trailing pair without spaces stays
    // as it is.
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"", L"\"\""},
        {L"--autostart", L"--autostart"},
        {L"a b", L"\"a b\""},
        {L"a\tb", L"\"a\tb\""},
        {L"/S", L"\"/S\""},
        {L"a\"b", L"a\\\"b"},
        {L"a\\\"b", L"a\\\\\\\"b"},
        {L"a\\b", L"a\\b"},
        {L"a\\\\", L"a\\\\"},
        {L"C:\\dir with space\\", L"\"C:\\dir with space\\\\\""},
        {L"x=\"y z\"", L"\"x=\\\"y z\\\"\""},
    };
    for (const auto& [arg, expected] : cases) {
        EXPECT_EQ(escape_nsis_argument(arg), expected) << zorl::base::narrow(arg);
    }
}

TEST(UpdateInstallerArguments, CommandLinesOfBothInstallerKinds) {
    const std::vector<std::wstring> args = {L"--autostart", L"a b"};
    const auto nsis =
        installer_command(PackageFormat::nsis, L"C:\\t\\zorl-cli-1.1.0-installer.exe", args);
    EXPECT_EQ(nsis.program, L"C:\\t\\zorl-cli-1.1.0-installer.exe");
    // /ARGS comes last, since what follows it belongs to the client and not to the installer.
    EXPECT_EQ(nsis.parameters(), L"/P /UPDATE /R /ARGS --autostart \"a b\"");

    {
        // The path of msiexec.exe is built from this variable, so an unusual drive shows that it
        // is really read. The block restores the old value before the next case.
        zorl::test::ScopedEnv root(L"SYSTEMROOT", L"D:\\Win");
        const auto msi = installer_command(PackageFormat::msi, L"C:\\my temp\\x.msi", args);
        EXPECT_EQ(msi.program, L"D:\\Win\\System32\\msiexec.exe");
        // The line ends in three quotes: two close the escaped argument a b, and the last one
        // closes the property value itself.
        EXPECT_EQ(msi.parameters(),
                  L"/i \"C:\\my temp\\x.msi\" /passive /promptrestart AUTOLAUNCHAPP=True "
                  L"LAUNCHAPPARGS=\"--autostart \"\"a b\"\"\"");
    }
    {
        // With the variable unset, the bare program name is left for the system to find. An empty
        // argument list still produces the property, with an empty value.
        zorl::test::ScopedEnv root(L"SYSTEMROOT", std::nullopt);
        const auto msi = installer_command(PackageFormat::msi, L"C:\\t\\x.msi", {});
        EXPECT_EQ(msi.program, L"msiexec.exe");
        EXPECT_EQ(
            msi.parameters(),
            L"/i \"C:\\t\\x.msi\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"");
    }
}

// Replaces every occurrence of `from` by `to` (same length) in the archive's bytes.
std::string replace_all(std::string bytes, std::string_view from, std::string_view to) {
    // A ZIP archive stores each member name twice, in its local header and in the central
    // directory, so all occurrences have to change. The equal length keeps the stored name sizes
    // and offsets valid, and the search goes on one byte after the last match.
    for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
        bytes.replace(at, from.size(), to);
    }
    return bytes;
}

TEST(UpdateZipPackage, ExtractsTheInstallerOrSaysWhyNot) {
    const std::string zip = read_package_file("installer.zip");
    const std::string exe = read_package_file("installer.exe");
    // The second argument is a size limit in bytes, here 512 MiB, far above what the test archive
    // needs.
    const auto member = extract_installer(bytes_of(zip), 512u << 20);
    ASSERT_TRUE(member) << member.error();
    EXPECT_EQ(member->name, "zorl-cli_1.2.0_x64-setup.exe");
    EXPECT_TRUE(member->data == bytes_of(exe));

    // The first member ending in .exe is used, here a stored one.
    const auto stored =
        extract_installer(bytes_of(replace_all(zip, "README.txt", "README.EXE")), 512u << 20);
    ASSERT_TRUE(stored) << stored.error();
    // This is the text of the renamed README, so the match on the extension ignores case, and the
    // earlier member wins over the real setup program.
    EXPECT_EQ(std::string(stored->data.begin(), stored->data.end()), "not the installer\n");

    std::string corrupt = zip;
    // The search finds the name in the member's local header; adding its 9 characters reaches the
    // end of the name, and 200 more bytes lead into the compressed data. The archive's structure
    // stays intact, so only unpacking can notice the damage.
    corrupt[zip.find("setup.exe") + 9 + 200] ^= 0x55;  // inside the deflated data
    // Each entry breaks a different stage: no member with a usable extension, a lost end record, a
    // bare signature with nothing behind it, and damaged content. The end record takes 22 bytes
    // when there is no archive comment, so cutting 30 removes it whole.
    const std::pair<std::string, std::string> broken[] = {
        {replace_all(zip, "setup.exe", "setup.txt"), "no .exe or .msi"},
        {zip.substr(0, zip.size() - 30), "no end of central directory"},
        {"PK\x03\x04", "not a readable ZIP"},
        {corrupt, "not a readable ZIP"},
    };
    for (const auto& [bytes, part] : broken) {
        const auto r = extract_installer(bytes_of(bytes), 512u << 20);
        ASSERT_FALSE(r) << part;
        EXPECT_NE(r.error().find(part), std::string::npos) << r.error();
    }
    // The same archive was extracted above under the large limit, so the limit alone causes this
    // refusal.
    const auto too_large = extract_installer(bytes_of(zip), 1000);
    ASSERT_FALSE(too_large);
    EXPECT_NE(too_large.error().find("larger than 1000 bytes"), std::string::npos);
}

// One run of the hand-over program with the package `name` (signed by `sig`), the
// installer's record and the temporary folder kept in a test folder.
struct HandOverRun {
    zorl::test::ProcessOutcome outcome;
    std::optional<std::string> record;  // what the stand-in installer wrote
    std::filesystem::path temp;
};

// Runs the hand-over once and fills run. Use a new dir for each run: the record has a fixed name,
// and an old one would be taken for the result of this run. Assertions are left to the caller, who
// must check outcome and record before using them.
void hand_over_run(HandOverRun& run, const zorl::test::TempDir& dir, const std::string& name,
                   const std::string& sig, const std::vector<std::wstring>& client_args) {
    const auto record = dir.path() / L"record.txt";
    run.temp = dir.path() / L"tmp";
    std::filesystem::create_directories(run.temp);
    // The hand-over program inherits these variables and passes them on to the installer it
    // starts. Both TMP and TEMP are set because Windows looks at TMP first and then at TEMP. They
    // have to stay in place until the program has run.
    zorl::test::ScopedEnv rec(L"ZORL_TEST_INSTALLER_RECORD", record.wstring());
    zorl::test::ScopedEnv tmp(L"TMP", run.temp.wstring());
    zorl::test::ScopedEnv temp(L"TEMP", run.temp.wstring());
    const auto folder = zorl::base::widen(packages_dir());
    // The order is fixed: package, signature, public key, version, then a separator. Whatever
    // follows the separator is a client argument, even if it starts with a dash or a slash.
    std::vector<std::wstring> args = {folder + L"/" + zorl::base::widen(name),
                                      folder + L"/" + zorl::base::widen(sig), folder + L"/key.pub",
                                      L"1.2.0", L"--"};
    args.insert(args.end(), client_args.begin(), client_args.end());
    run.outcome = zorl::test::run_program(zorl::test::fixture_path(L"update_handover.exe"), args,
                                          std::chrono::seconds(60));
    // The installer runs on after the hand-over has ended. Its record appears by a rename,
    // and for a moment after it the renaming handle (delete access) still refuses readers
    // that do not share deletion: read it with full sharing, until a read succeeds.
    const auto read_record = [&] {
        auto bytes = zorl::base::read_file(record);
        if (bytes) run.record = std::move(*bytes);
        return bytes.has_value();
    };
    // Only a successful hand-over is worth waiting for. After a failure no record is expected, so
    // one immediate read is enough to catch an installer that was started anyway.
    if (run.outcome.finished && run.outcome.exit_code == 0)
        zorl::test::eventually(read_record, 30s, 20ms);
    else
        read_record();
    if (!run.record) return;
    // The stand-in installer writes its record just before it ends: once its program can be
    // deleted it has ended, and the test folder goes away whole.
    const std::filesystem::path program =
        zorl::base::widen(run.record->substr(0, run.record->find_first_of("\r\n")));
    // Windows refuses to delete a running program, so the deletion is retried for up to 10
    // seconds. A file that is already gone ends the wait as well. The result is not checked, so a
    // timeout here does not fail the test by itself.
    zorl::test::eventually(
        [&] { return ::DeleteFileW(program.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND; },
        10s, 20ms);
}

// Splits at line feeds and drops one carriage return before each. Empty lines in the middle are
// kept, and a final line break adds no extra entry: "a\r\n\r\nb" gives "a", "" and "b", while
// "a\n" gives only "a".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto eol = text.find('\n', start);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(start, eol - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
        start = eol + 1;
    }
    return out;
}

TEST(UpdateHandOver, StartsTheNsisInstallerAndEndsWithCodeZero) {
    zorl::test::TempDir dir;
    HandOverRun run;
    hand_over_run(run, dir, "installer.exe", "installer.exe.minisig",
                  {L"--autostart", L"a b", L"/x"});
    ASSERT_TRUE(run.outcome.finished);
    EXPECT_EQ(run.outcome.exit_code, 0u) << run.outcome.out;
    ASSERT_TRUE(run.record) << "the installer was not started";
    const auto rec = lines(*run.record);
    // The first line is the path of the started program, the second its full command line.
    ASSERT_EQ(rec.size(), 2u);
    const std::filesystem::path installer = zorl::base::widen(rec[0]);
    EXPECT_EQ(installer.filename(), L"zorl-cli-1.2.0-installer.exe");
    // Two levels up from the installer must be the temporary folder, so the package was written to
    // a subfolder there. The comparison ignores ASCII case because Windows paths do.
    EXPECT_TRUE(zorl::base::ascii_iequals(
        zorl::base::narrow(installer.parent_path().parent_path().wstring()),
        zorl::base::narrow(run.temp.wstring())))
        << rec[0];
    // Only the end is compared, as the command line starts with a program path that differs
    // between runs. The argument /x arrives quoted because of its leading slash.
    EXPECT_TRUE(rec[1].ends_with(" /P /UPDATE /R /ARGS --autostart \"a b\" \"/x\"")) << rec[1];
}

TEST(UpdateHandOver, StartsTheInstallerInsideAZipPackage) {
    zorl::test::TempDir dir;
    HandOverRun run;
    hand_over_run(run, dir, "installer.zip", "installer.zip.minisig", {});
    ASSERT_TRUE(run.outcome.finished);
    EXPECT_EQ(run.outcome.exit_code, 0u) << run.outcome.out;
    ASSERT_TRUE(run.record) << "the installer was not started";
    const auto rec = lines(*run.record);
    ASSERT_EQ(rec.size(), 2u);
    // The file name is built from the version, not taken from the archive, where the member is
    // called zorl-cli_1.2.0_x64-setup.exe.
    EXPECT_TRUE(rec[0].ends_with("zorl-cli-1.2.0-installer.exe")) << rec[0];
    EXPECT_TRUE(rec[1].ends_with(" /P /UPDATE /R /ARGS")) << rec[1];
}

TEST(UpdateHandOver, StartsMsiexecForAnMsiPackage) {
    // The system folder is a test folder whose msiexec.exe is the stand-in installer.
    zorl::test::TempDir dir;
    const auto system32 = dir.path() / L"root" / L"System32";
    std::filesystem::create_directories(system32);
    std::filesystem::copy_file(zorl::test::fixture_path(L"fake_installer.exe"),
                               system32 / L"msiexec.exe");
    // The test folder travels in a variable of its own and SYSTEMROOT is left alone here, so the
    // hand-over program itself starts with the usual system folder.
    zorl::test::ScopedEnv root(L"ZORL_TEST_SYSTEMROOT", (dir.path() / L"root").wstring());
    HandOverRun run;
    hand_over_run(run, dir, "installer.msi", "installer.msi.minisig", {L"--autostart"});
    ASSERT_TRUE(run.outcome.finished);
    EXPECT_EQ(run.outcome.exit_code, 0u) << run.outcome.out;
    ASSERT_TRUE(run.record) << "msiexec was not started";
    const auto rec = lines(*run.record);
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_TRUE(rec[0].ends_with("System32\\msiexec.exe")) << rec[0];
    // The folder in the middle of the command line changes with each run, so the test fixes the
    // part before it with this search and the part after it with the suffix below.
    const auto at = rec[1].find(" /i \"");
    ASSERT_NE(at, std::string::npos) << rec[1];
    EXPECT_TRUE(
        rec[1].ends_with("zorl-cli-1.2.0-installer.msi\" /passive /promptrestart "
                         "AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"--autostart\""))
        << rec[1];
}

TEST(UpdateHandOver, FailuresLeaveTheClientRunningWithThePackageReady) {
    struct Case {
        const char* package;
        const char* signature;
        const char* answer_part;
    };
    // Each case stops at a different step. The first two packages come with their own signatures
    // and fail later, at the format and at the start of the program; the third is a good installer
    // that fails on the signature.
    const Case cases[] = {
        {"junk.bin", "junk.bin.minisig", "invalid updater binary format"},
        {"broken.exe", "broken.exe.minisig", "ShellExecuteW failed"},
        {"installer.exe", "payload.bin.minisig", "does not match"},  // signature of another file
    };
    for (const auto& c : cases) {
        zorl::test::TempDir dir;
        HandOverRun run;
        hand_over_run(run, dir, c.package, c.signature, {});
        ASSERT_TRUE(run.outcome.finished) << c.package;
        EXPECT_EQ(run.outcome.exit_code, 3u) << c.package << ": " << run.outcome.out;
        const auto out = lines(run.outcome.out);
        ASSERT_EQ(out.size(), 2u) << run.outcome.out;
        EXPECT_NE(out[0].find(c.answer_part), std::string::npos) << c.package << ": " << out[0];
        EXPECT_EQ(out[1], "ready") << c.package;
        // The message alone would not prove that nothing was started; the missing record does that
        // for an installer that writes it at once.
        EXPECT_FALSE(run.record) << c.package;
    }
}

}  // namespace
}  // namespace zorl_cli::update
