// --install and --uninstall: the installer's entry with the arguments after the program name.
#include "src/bin/zorl-cli-service/install_entry.hpp"

#include <windows.h>

#include "base/text.hpp"
#include "base/win.hpp"
#include "src/installer/entry.hpp"

#ifdef ZORL_SERVICE_TEST_IDENTITY
// Test builds: the data folders are checked against the descriptors Windows keeps for them.
#include "service_test_identity.hpp"
#include "src/installer/uninstall.hpp"
#endif

namespace zorl_cli_service {

namespace {

#ifdef ZORL_SERVICE_TEST_IDENTITY
// Test builds: a test can hold the run between the program's start and its first step. When
// ZORL_TEST_INSTALLER_GATE names a gate, the run sets the session's event "<gate>-reached" and
// waits (at most a minute) for "<gate>-go".
void wait_at_test_gate() {
    const auto gate = zorl::base::environment_variable(L"ZORL_TEST_INSTALLER_GATE");
    if (!gate || gate->empty()) return;
    const zorl::base::Handle reached(
        ::OpenEventW(EVENT_MODIFY_STATE, FALSE, (L"Local\\" + *gate + L"-reached").c_str()));
    const zorl::base::Handle go(
        ::OpenEventW(SYNCHRONIZE, FALSE, (L"Local\\" + *gate + L"-go").c_str()));
    if (!reached || !go) return;
    ::SetEvent(reached.get());
    ::WaitForSingleObject(go.get(), 60000);
}
#endif

int run(const std::vector<std::wstring>& args) {
    // The console shows the installer's Chinese lines as the UTF-8 they are written in.
    ::SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> narrow;
    narrow.reserve(args.size());
    for (const auto& a : args) narrow.push_back(zorl::base::narrow(a));
    zorl_cli::install::MainEnv env = zorl_cli::install::system_main_env();
#ifdef ZORL_SERVICE_TEST_IDENTITY
    const auto check = [](const std::filesystem::path& data) {
        return zorl_service::acl::ensure_data_dirs(data, zorl::test::stored_descriptor);
    };
    env.hold_own_image = [hold = env.hold_own_image] {
        wait_at_test_gate();
        return hold();
    };
    env.install = [check](bool start, const zorl_cli::install::OwnImage& self,
                          zorl_cli::install::InstallLog& log) {
        auto install_env = zorl_cli::install::system_install_env();
        install_env.ensure_data_dirs = check;
        // The anchor of the test's own rules archive (a test build has none of its own).
        if (const auto anchor = zorl::base::environment_variable(L"ZORL_TEST_RULES_ANCHOR"))
            install_env.rules_anchor = zorl::base::narrow(*anchor);
        return zorl_cli::install::install(start, self, log, install_env);
    };
    env.log_places = [places = env.log_places](bool elevated) {
        auto p = places(elevated);
        p.folder_security = zorl::test::stored_descriptor;
        p.ensure_log_dir = [](const std::filesystem::path& data) {
            return zorl_service::acl::ensure_log_dir(data, zorl::test::stored_descriptor);
        };
        return p;
    };
    env.uninstall = [](zorl_cli::install::InstallLog& log) {
        auto uninstall_env = zorl_cli::install::system_uninstall_env();
        uninstall_env.check_data_dir = [](const std::filesystem::path& data) {
            return zorl_cli::install::check_data_folders(data, zorl::test::stored_descriptor);
        };
        return zorl_cli::install::uninstall(log, uninstall_env);
    };
#endif
    return zorl_cli::install::main(narrow, env);
}

}  // namespace

int run_install(const std::vector<std::wstring>& args) { return run(args); }
int run_uninstall(const std::vector<std::wstring>& args) { return run(args); }

}  // namespace zorl_cli_service
