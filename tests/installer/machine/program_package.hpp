// A complete install package for the test build's zorl-cli-service.exe: the program, a client,
// the stand-in kernel and driver, and a rules archive with its SOURCE.txt. For the tests that
// run the real program (ZORL_INSTALLER_PROGRAM_TESTS).
#pragma once

#include <filesystem>
#include <string>

#include "service_test_identity.hpp"
#include "tests/installer/machine/machine.hpp"

namespace zorl_cli::install::testing {

// Fills `folder` and gives the rules archive's digest.
inline std::string make_program_package(const fs::path& folder) {
    fs::create_directories(folder / L"runtime");
    fs::create_directories(folder / L"resources" / L"rules");
    fs::copy_file(zorl::test::fixture_path(L"zorl-cli-service.exe"),
                  folder / L"zorl-cli-service.exe");
    write_text(folder / L"zorl-cli.exe", "the client");
    fs::copy_file(zorl::test::fixture_path(L"fake_kernel.exe"),
                  folder / L"runtime" / L"sing-box.exe");
    fs::copy_file(zorl::base::path_from_utf8(zorl::test::e2e_driver_file),
                  folder / L"runtime" / L"wintun.dll");
    const fs::path archive = folder / L"resources" / L"rules" / L"zorl-rules-2025.1.tar.zst";
    fs::copy_file(fs::path(ZORL_INSTALLER_ARCHIVES) / L"good-gnu.tar.zst", archive);
    const std::string digest = *sha256_file(archive);
    write_text(folder / L"resources" / L"rules" / L"SOURCE.txt",
               "archive_sha256: " + digest + "\n");
    return digest;
}

}  // namespace zorl_cli::install::testing
