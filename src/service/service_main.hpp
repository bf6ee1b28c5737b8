// The service program after its installer test: the service under the service manager
// (its main function, control handler and status reports), the console variant, the
// usage and the refusals of the command line.
#pragma once

#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "src/service/service_log.hpp"
#include "src/service/tun_server.hpp"

namespace zorl_service::service {

// The program's display name: the running executable's file name, else the service name.
std::string display_name();

// The usage text, six lines.
std::string usage(const std::string& name);

// Restricts the DLL search to System32 (never the program's own folder) and fixes the working
// folder (the install folder, else the program's folder, else System32).
void harden_dll_search(svclog::ServiceLog& log);

// The options of the TUN server that the service and the console variant build (the
// service's own values unless the program sets others first).
void use_server_options(TunServerOptions options);

// The service's main function and its control handler (given to the dispatcher).
void WINAPI service_main(DWORD argc, LPWSTR* argv);
DWORD WINAPI service_ctrl_handler(DWORD control, DWORD event_type, LPVOID event_data,
                                  LPVOID context);

// The service's pipe server in the foreground; the exit code.
int run_console();

// Everything but --install and --uninstall, by the first argument (`args` are the
// arguments after the program name); the exit code.
int run(const std::vector<std::wstring>& args, std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace zorl_service::service
