// zorl-cli-service.exe --install and --uninstall end to end under wine: the test build's own
// program (its own service name, its data folder in the build tree) installs itself from a
// package made by the test, runs as a service, and removes itself again.
#ifdef ZORL_INSTALLER_PROGRAM_TESTS
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "service_test_identity.hpp"
#include "src/installer/entry.hpp"
#include "src/service/admin_mutex.hpp"
#include "src/service/paths.hpp"
#include "tests/installer/machine/machine.hpp"
#include "tests/installer/machine/program_package.hpp"
#include "tests/support/scoped_env.hpp"

namespace zorl_cli::install::testing {
namespace {

using ::testing::HasSubstr;

// Starts the packaged service program as a child process and judges it by its exit code, its
// captured output and what it leaves on the machine. One test walks through a whole life: install,
// a run refused while the lock is held, a run refused for its arguments, and an uninstall by the
// installed copy. The stages share one service, one install folder and one data folder, so each
// relies on the state the previous one left. Leftovers are cleared before the first run and after
// the last.
struct ProgramRun {
    int code = -1;
    std::string output;
};

// Runs the package's program with `args`, its output to a file.
ProgramRun run_program(const fs::path& exe, const std::wstring& args, const fs::path& output) {
    // The handle is made inheritable below, as a child can only take over inheritable handles for
    // its output.
    zorl::base::FileHandle out(::CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                             nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                             nullptr));
    ::SetHandleInformation(out.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    // The command line repeats the quoted program path, because by convention the first argument
    // is the program itself. Output and errors share one handle and so land in one file.
    auto child = zorl::base::process::start(
        exe.wstring(), zorl::base::process::quote_argument(exe.wstring()) + L" " + args, 0,
        {nullptr, out.get(), out.get()});
    ProgramRun r;
    // A program that could not be started leaves the code at -1, distinct from the 999 used below
    // when no exit code is available after the wait.
    if (!child) return r;
    // Closes this process's copy before waiting, so that it no longer holds the file open for
    // writing when the output is read.
    out.reset();
    child->wait(std::chrono::minutes(2));
    r.code = static_cast<int>(child->exit_code().value_or(999));
    r.output = read_text(output);
    return r;
}

TEST(ServiceProgram, InstallsRunsAndUninstallsItself) {
    auto id = zorl::test::test_identity();
    zorl::test::apply_service_test_identity(id);
    (void)zorl_tun::install(id);
    // Declared before the other guards and therefore destroyed last, after everything the runs may
    // have scheduled.
    SavedPendingRenames saved;
    const fs::path program_files = *known_folder(FOLDERID_ProgramFiles);
    const fs::path install_dir = program_files / L"zorl-cli";
    const fs::path target = install_dir / L"zorl-cli-service.exe";
    const fs::path data = zorl_service::paths::data_dir();
    const std::string name = zorl::test::e2e_service_name;
    (void)zorl::base::remove_tree(install_dir);
    (void)zorl::base::remove_tree(data);
    // The test build's ProgramData root, as a machine has it.
    ASSERT_TRUE(zorl::base::create_folders(data.parent_path()));

    zorl::test::TempDir temp;
    const fs::path package = temp.path() / L"package";
    const std::string digest = make_program_package(package);
    // Set before the first run and kept to the end of the test; it carries the digest of the
    // archive just copied, so it agrees with the package's SOURCE.txt.
    zorl::test::ScopedEnv anchor(L"ZORL_TEST_RULES_ANCHOR", zorl::base::widen(digest));

    const ProgramRun installed =
        run_program(package / L"zorl-cli-service.exe", L"--install", temp.path() / L"install.txt");
    EXPECT_EQ(installed.code, 0) << installed.output;
    EXPECT_THAT(installed.output, HasSubstr("完成：服务 " + name + " 已安装并在运行"));
    const auto status = zorl::base::scm::service_status(name);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->current_state, DWORD{SERVICE_RUNNING});
    // The registered path must be the copy under Program Files, not the package's program that did
    // the installing.
    EXPECT_EQ(zorl::base::scm::service_config(name), zorl::base::path_to_utf8(target));
    // The hash is of "the client", the text that make_program_package() writes as zorl-cli.exe;
    // the two must change together.
    EXPECT_EQ(read_text(data / L"state" / L"client.sha256"),
              "v1 " + sha256_hex("the client") + "\n");
    EXPECT_EQ(read_text(data / L"rules" / L"geosite-cn.srs"), "cn-domains");
    EXPECT_THAT(read_text(data / L"logs" / L"install.log"), HasSubstr(" install-done exit=0 "));

    // A second install while another install holds the lock in the session gives up.
    {
        // This process holds the lock for the length of the block, so the child finds it taken and
        // exits with 5. Leaving the block releases it for the runs below.
        const auto lock = zorl_service::admin_mutex::create(install_lock_name);
        const ProgramRun busy = run_program(package / L"zorl-cli-service.exe", L"--uninstall",
                                            temp.path() / L"busy.txt");
        EXPECT_EQ(busy.code, 5) << busy.output;
        EXPECT_THAT(busy.output,
                    HasSubstr("另一个 zorl-cli 后台服务安装/卸载正在进行，请稍后再试"));
    }
    // The refused arguments must leave the installation in place, as the uninstall below starts
    // from the installed program.
    const ProgramRun wrong = run_program(package / L"zorl-cli-service.exe",
                                         L"--uninstall --no-start", temp.path() / L"wrong.txt");
    EXPECT_EQ(wrong.code, 2);
    EXPECT_THAT(wrong.output, HasSubstr("--uninstall 不支持参数 --no-start"));

    // Runs the installed copy, so the program is removing the folder it runs from. Windows keeps a
    // running executable's file, which is why the checks below cover the service, the data and
    // runtime, but not the install folder itself.
    const ProgramRun removed = run_program(target, L"--uninstall", temp.path() / L"uninstall.txt");
    EXPECT_EQ(removed.code, 0) << removed.output;
    EXPECT_THAT(removed.output, HasSubstr("[7/8] 卸载完成"));
    EXPECT_FALSE(zorl::base::scm::service_status(name));
    EXPECT_FALSE(fs::exists(data));
    EXPECT_FALSE(fs::exists(install_dir / L"runtime"));

    // What a reboot would have deleted.
    (void)zorl::base::remove_tree(install_dir);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data.parent_path(), ec))
        if (zorl::base::path_to_utf8(e.path().filename()).starts_with("ZorlCli-"))
            (void)zorl::base::remove_tree(e.path());
}

}  // namespace
}  // namespace zorl_cli::install::testing
#endif
