// The install hand-over: the verified package is recognised by its first bytes (ZIP, an
// NSIS installer program, an MSI package), written to a new temporary folder, and its
// installer started through ShellExecuteW with the arguments that make it update in place
// and relaunch the client; the client process then ends at once with code 0.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/update/updater.hpp"

namespace zorl_cli::update {

enum class PackageFormat { zip, nsis, msi };

// By magic bytes: "PK" 3 4 / 5 6 / 7 8, "MZ", or D0 CF 11 E0 A1 B1 1A E1.
std::optional<PackageFormat> sniff_format(std::span<const std::uint8_t> package);

// One passed-on argument inside the MSI property LAUNCHAPPARGS.
std::wstring escape_msi_argument(std::wstring_view arg);
// One passed-on argument on the NSIS installer's command line.
std::wstring escape_nsis_argument(std::wstring_view arg);

struct InstallerCommand {
    std::wstring program;
    std::vector<std::wstring> arguments;
    // The arguments joined by single blanks.
    std::wstring parameters() const;
};

// The installer's program and arguments (passive install, relaunch after install) for the
// installer file at `installer`, passing on the client's own arguments `client_args`.
InstallerCommand installer_command(PackageFormat format, const std::wstring& installer,
                                   const std::vector<std::wstring>& client_args);

// This process's command-line arguments without the program path.
std::vector<std::wstring> own_arguments();

// Verifies the package again, writes its installer into a new temporary folder and starts
// it; on success the process ends with code 0. A failure text otherwise ("invalid updater
// binary format" for an unknown package; "ShellExecuteW failed with code {}" or the cause
// for a start that failed).
std::expected<void, std::string> hand_over(const UpdaterSettings& settings, const Release& release,
                                           std::span<const std::uint8_t> package,
                                           const std::vector<std::wstring>& client_args);

}  // namespace zorl_cli::update
