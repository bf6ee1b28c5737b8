// zorl-cli-service: the privileged TUN service (started by the service manager without
// arguments), its console variant (--console) and its own installer (--install,
// --uninstall).
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/win.hpp"
#include "src/bin/zorl-cli-service/install_entry.hpp"
#include "src/core/tun_identity.hpp"
#include "src/service/service_main.hpp"
#include "zorl-tun/identity.hpp"

#ifdef ZORL_SERVICE_TEST_IDENTITY
// Test builds: the names and runtime digests the end-to-end tests register and stage.
#include "service_test_identity.hpp"
#endif

namespace {

void install_identity() {
    static std::once_flag once;
    std::call_once(once, [] {
#ifdef ZORL_SERVICE_TEST_IDENTITY
        zorl_tun::Identity id = zorl_cli::tun_identity::product_identity();
        zorl::test::apply_service_test_identity(id);
        (void)zorl_tun::install(std::move(id));
#else
        zorl_cli::tun_identity::install();
#endif
    });
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // Before anything else, in every mode (the installer runs elevated from wherever the
    // package was unpacked): libraries are loaded from the system folder only.
    zorl::base::restrict_dll_search();
    install_identity();
    // Lines end in a line feed alone, on the console as in the log files.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    if (!args.empty() && args.front() == L"--install") return zorl_cli_service::run_install(args);
    if (!args.empty() && args.front() == L"--uninstall")
        return zorl_cli_service::run_uninstall(args);
#ifdef ZORL_SERVICE_TEST_IDENTITY
    zorl_service::TunServerOptions options;
    options.allocate_port = zorl::test::e2e_controller_port;
    options.read_descriptor = zorl::test::stored_descriptor;
    zorl_service::service::use_server_options(std::move(options));
#endif
    return zorl_service::service::run(args);
}
