// zorl-cli: the desktop client.
#include <windows.h>

#include "base/win.hpp"
#include "src/app/desktop.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Libraries are loaded from the system folder only, never from the program's own.
    zorl::base::restrict_dll_search();
    return zorl_cli::app::run();
}
