// zorl-cli-proxy-guard: takes no arguments (any are ignored) and always exits with 0.
#include "base/win.hpp"
#include "src/bin/zorl-cli-proxy-guard/run_windows.hpp"

int wmain() {
    // Libraries are loaded from the system folder only, never from the program's own.
    zorl::base::restrict_dll_search();
    return zorl_cli_proxy_guard::run_windows::main();
}
