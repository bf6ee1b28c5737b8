// The test build's zorl-cli-service.exe --install, its program file swapped once it has
// started: an ordinary user who owns the package folder renames the running program away and
// puts another at its name before the install takes its first step. The run is held at that
// point through the test build's gate (ZORL_TEST_INSTALLER_GATE).
#ifdef ZORL_INSTALLER_PROGRAM_TESTS
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "service_test_identity.hpp"
#include "src/service/paths.hpp"
#include "tests/installer/machine/machine.hpp"
#include "tests/installer/machine/program_package.hpp"
#include "tests/support/scoped_env.hpp"

namespace zorl_cli::install::testing {
namespace {

using ::testing::HasSubstr;

TEST(ServiceProgram, AProgramSwappedAfterItStartedInstallsNothing) {
    auto id = zorl::test::test_identity();
    zorl::test::apply_service_test_identity(id);
    (void)zorl_tun::install(id);
    const fs::path install_dir = *known_folder(FOLDERID_ProgramFiles) / L"zorl-cli";
    const fs::path data = zorl_service::paths::data_dir();
    const std::string name = zorl::test::e2e_service_name;
    const ServiceTiming timing{std::chrono::seconds(5), std::chrono::seconds(5),
                               std::chrono::seconds(5), std::chrono::milliseconds(100)};
    // Results are dropped because there may be nothing to remove. It runs before the test as well
    // as after, since a failed ASSERT returns before the last call and leaves its remains to the
    // next run. The service goes first, as a running one keeps its program file in use.
    const auto clean = [&] {
        (void)delete_service(timing);
        (void)zorl::base::remove_tree(install_dir);
        (void)zorl::base::remove_tree(data);
    };
    clean();
    // Only the parent is created. The data folder itself stays absent, so finding it at the end
    // would mean that the install had made it.
    ASSERT_TRUE(zorl::base::create_folders(data.parent_path()));

    zorl::test::TempDir temp;
    const fs::path package = temp.path() / L"package";
    const std::string digest = make_program_package(package);
    const zorl::test::ScopedEnv anchor(L"ZORL_TEST_RULES_ANCHOR", zorl::base::widen(digest));
    const std::wstring gate = L"zorl-installer-gate-" + std::to_wstring(::GetCurrentProcessId());
    // Both events are manual-reset and start unset. Once set they stay set, so it does not matter
    // whether the waiting side arrives before or after the signal.
    const zorl::base::Handle reached(
        ::CreateEventW(nullptr, TRUE, FALSE, (L"Local\\" + gate + L"-reached").c_str()));
    const zorl::base::Handle go(
        ::CreateEventW(nullptr, TRUE, FALSE, (L"Local\\" + gate + L"-go").c_str()));
    ASSERT_TRUE(reached && go);
    // Must be set before the child starts, because a process receives its environment at creation.
    const zorl::test::ScopedEnv held_at(L"ZORL_TEST_INSTALLER_GATE", gate);

    const fs::path exe = package / L"zorl-cli-service.exe";
    const fs::path output = temp.path() / L"install.txt";
    zorl::base::FileHandle out(::CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                             nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                             nullptr));
    ::SetHandleInformation(out.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    // Passing one handle twice puts normal and error output into the same file, so the comparison
    // below covers all that the run prints.
    auto child = zorl::base::process::start(
        exe.wstring(),
        zorl::base::process::quote_argument(exe.wstring()) + L" --install --no-start", 0,
        {nullptr, out.get(), out.get()});
    ASSERT_TRUE(child) << child.error().describe();
    // Drops the parent's handle, which the child does not need, so the file is no longer open for
    // writing here when it is read back.
    out.reset();
    // Kept in a variable and asserted only after the child has ended. An ASSERT at this point
    // would return with the child still held at the gate.
    const bool at_gate = ::WaitForSingleObject(reached.get(), 60000) == WAIT_OBJECT_0;
    bool swapped = false;
    if (at_gate) {
        // Windows lets a running program be renamed but not overwritten, hence the move first. The
        // copy refuses to replace an existing file, so its success also shows that the name had
        // been freed.
        swapped =
            ::MoveFileExW(exe.c_str(), (temp.path() / L"began-with.exe").c_str(), 0) &&
            ::CopyFileW(zorl::test::fixture_path(L"svc_child.exe").c_str(), exe.c_str(), TRUE);
    }
    ::SetEvent(go.get());
    child->wait(std::chrono::minutes(2));
    // 999 stands in when there is no exit code, for instance after the wait ran out, and cannot be
    // mistaken for the expected 3.
    const int code = static_cast<int>(child->exit_code().value_or(999));
    const std::string text = read_text(output);
    ASSERT_TRUE(at_gate) << text;
    ASSERT_TRUE(swapped) << zorl::base::Win32Error::last().describe();

    EXPECT_EQ(code, 3) << text;
    // Compared whole and not by substring: the refusal has to be the only output, with no install
    // step reported before it.
    EXPECT_EQ(text, zorl::base::path_to_utf8(exe) +
                        " 已不是正在运行的程序本身（启动后被改名或替换），已中止\n");
    EXPECT_FALSE(fs::exists(install_dir / L"zorl-cli-service.exe"));
    EXPECT_FALSE(zorl::base::scm::service_status(name));
    EXPECT_FALSE(fs::exists(data));  // not even the install log
    clean();
}

}  // namespace
}  // namespace zorl_cli::install::testing
#endif
