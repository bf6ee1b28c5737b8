// zorl-cli as the program tests connect it: the product's identity with the digest of the
// stand-in kernel as the packaged kernel's, so that a connect runs the stand-in kernel.
#include <windows.h>

#include "src/app/desktop.hpp"
#include "src/core/tun_identity.hpp"
#include "zorl_cli/kernel_digest.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    auto identity = zorl_cli::tun_identity::product_identity();
    identity.singbox_sha256 = ZORL_TEST_KERNEL_SHA256;
    if (!zorl_tun::install(identity)) return 1;
    auto steps = zorl_cli::app::SetupSteps::real();
    steps.install_identity = [] {};
    return zorl_cli::app::run(steps);
}
