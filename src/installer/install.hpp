// --install: installs or updates the privileged service from the install package (the folder
// of the running zorl-cli-service.exe with zorl-cli.exe, runtime\ and resources\rules\) in
// eight numbered steps, and undoes this run's changes within a fixed scope when a step fails.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "src/installer/install_log.hpp"
#include "src/installer/own_image.hpp"
#include "src/installer/service_control.hpp"

namespace zorl_cli::install {

// Where the console lines go: standard output and standard error by default.
struct Console {
    std::function<void(std::string_view)> out;
    std::function<void(std::string_view)> err;
    static Console standard();
};

using PathSource = std::function<std::expected<std::filesystem::path, std::string>()>;

// What the installer reads from the machine; the system's own by default.
struct InstallEnv {
    PathSource program_files;  // FOLDERID_ProgramFiles
    PathSource program_data;   // FOLDERID_ProgramData
    // The data folder the service computes for itself.
    std::filesystem::path service_data_dir;
    // The build's anchor of the rules archive (the identity's rules_sha256).
    std::string rules_anchor;
    ServiceTiming timing;
    Console console = Console::standard();
    // Creates and verifies the protected data folders (acl::ensure_data_dirs).
    std::function<std::expected<void, std::string>(const std::filesystem::path& data_dir)>
        ensure_data_dirs;
};

InstallEnv system_install_env();

// The folder name below Program Files and ProgramData.
inline constexpr std::wstring_view program_folder = L"zorl-cli";

// The whole install from the package of `self`, the running program's file held since the
// start (hold_own_image): the service executable is copied from that handle, and the package
// is the folder of its name. The process exit code (0 success, 3 failure).
int install(bool start, const OwnImage& self, InstallLog& log,
            const InstallEnv& env = system_install_env());

}  // namespace zorl_cli::install
