// The installer's entry points of the service program (--install, --uninstall).
#pragma once

#include <string>
#include <vector>

namespace zorl_cli_service {

// `args` are the arguments after the program name (the first is the option itself);
// the result is the program's exit code.
int run_install(const std::vector<std::wstring>& args);
int run_uninstall(const std::vector<std::wstring>& args);

}  // namespace zorl_cli_service
