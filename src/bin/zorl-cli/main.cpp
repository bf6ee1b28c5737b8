// zorl-cli: the desktop client.
#include <windows.h>

#include "src/app/desktop.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return zorl_cli::app::run(); }
