// zorl-cli-proxy-guard: takes no arguments (any are ignored) and always exits with 0.
#include "src/bin/zorl-cli-proxy-guard/run_windows.hpp"

int wmain() { return zorl_cli_proxy_guard::run_windows::main(); }
