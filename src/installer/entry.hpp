// The installer's entry: `zorl-cli-service --install [--no-start]` and `--uninstall`. It checks
// the arguments, holds the program's own file and proves it is the running image, opens the
// install log, and either relaunches itself elevated and waits for that copy, or, already
// elevated, takes the install lock and runs the install or uninstall.
#pragma once

#include <windows.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "src/installer/install.hpp"
#include "src/installer/install_log.hpp"
#include "src/installer/own_image.hpp"
#include "src/installer/proxy_cleanup.hpp"
#include "src/installer/uninstall.hpp"

namespace zorl_cli::install {

struct Install {
    bool start = true;
    bool already_elevated = false;
    bool operator==(const Install&) const = default;
};
struct Uninstall {
    bool already_elevated = false;
    bool operator==(const Uninstall&) const = default;
};
using InstallCommand = std::variant<Install, Uninstall>;

// "Install { start: true, already_elevated: false }", "Uninstall { already_elevated: true }".
std::string to_text(const InstallCommand& command);

// The arguments after the program name.
std::expected<InstallCommand, std::string> parse_args(const std::vector<std::string>& args);

// The named mutex that serialises installs and uninstalls in one logon session.
inline constexpr wchar_t install_lock_name[] = L"Local\\ZorlCliServiceInstall";

// What the shell's "runas" launch gave: the elevated copy's process handle (possibly none),
// or the Win32 error of ShellExecuteExW.
using ElevatedLaunch = std::function<std::expected<zorl::base::Handle, DWORD>(
    const std::filesystem::path& exe, const std::wstring& parameters)>;

struct MainEnv {
    // The first step of every run: the program's own file, held for the whole run and proved
    // to be the running image (hold_own_image), or the error text.
    std::function<std::expected<OwnImage, std::string>()> hold_own_image;
    std::function<bool()> is_elevated;
    ElevatedLaunch run_elevated;
    std::chrono::milliseconds elevated_wait{600000};
    // The log's places for an elevated process or not.
    std::function<InstallLogPlaces(bool elevated)> log_places;
    std::function<int(bool start, const OwnImage& self, InstallLog&)> install;
    std::function<int(InstallLog&)> uninstall;
    std::function<std::expected<sysproxy::ProxyCleanup, std::string>()> clear_loopback_proxy;
    Console console = Console::standard();
    // The install lock's name (Local\ZorlCliServiceInstall).
    std::wstring lock_name = install_lock_name;
};

MainEnv system_main_env();

// The process exit code: 0 success, 1 no elevation, 2 wrong arguments, 3 failure (the own
// file not held, or not the running image, among them), 4 a deletion of the uninstall failed,
// 5 another install holds the lock, or the elevated copy's.
int main(const std::vector<std::string>& args, const MainEnv& env = system_main_env());

}  // namespace zorl_cli::install
