// Runtime staging: before every TUN start the kernel and the driver library are copied
// from the install folder into the protected data folder (one folder per kernel digest)
// and proved byte for byte to be the files this build was made with.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "src/service/server_error.hpp"

namespace zorl_service::runtime {

// The staged sing-box.exe (data\runtime\<kernel digest>\sing-box.exe), or the refusal
// (runtime_missing: this build's runtime is not available as it should be;
// tun_start_failed: the files could not be put in place).
std::expected<std::filesystem::path, TunServerError> stage(const std::filesystem::path& install_dir,
                                                           const std::filesystem::path& data_dir,
                                                           std::string_view kernel_sha256,
                                                           std::string_view wintun_sha256);

// Puts `source` at `destination` when the destination does not already have the expected
// digest; the bytes whose digest was checked are the bytes written.
std::expected<void, TunServerError> install_file(const std::filesystem::path& source,
                                                 const std::filesystem::path& destination,
                                                 std::string_view expected_sha256);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string file_sha256(std::string_view bytes);

// Deletes the staged folders of other kernel digests; never fails.
void prune_versions(const std::filesystem::path& data_dir, std::string_view current_sha256);

}  // namespace zorl_service::runtime
