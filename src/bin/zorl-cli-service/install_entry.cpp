// Placeholder until the installer is built into the program: both options are refused
// with a clear error and the "could not run" exit code.
#include "src/bin/zorl-cli-service/install_entry.hpp"

#include <cstdio>

namespace zorl_cli_service {

namespace {

int not_built(const char* option) {
    std::fprintf(stderr, "%s：此构建还没有包含安装程序\n", option);
    std::fflush(stderr);
    return 1;
}

}  // namespace

int run_install(const std::vector<std::wstring>&) { return not_built("--install"); }
int run_uninstall(const std::vector<std::wstring>&) { return not_built("--uninstall"); }

}  // namespace zorl_cli_service
