// The guard program: one instance per user folder, watching the client's proxy lease until
// the client is gone, logging to logs\proxy-guard.log in the per-user folder.
#pragma once

namespace zorl_cli_proxy_guard::run_windows {

// Runs the guard; the exit code is always 0.
int main();

}  // namespace zorl_cli_proxy_guard::run_windows
