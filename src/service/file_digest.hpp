// SHA-256 of a file, read in pieces, as 64 lower-case hexadecimal digits.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "base/win_error.hpp"

namespace zorl_service {

// Why hashing a file failed: it could not be opened, or a read failed.
struct FileDigestError {
    bool opening = false;
    zorl::base::Win32Error error;
};

// The SHA-256 of the whole file, read in pieces of `chunk` bytes; the file is closed in
// every case.
std::expected<std::string, FileDigestError> sha256_file(const std::filesystem::path& path,
                                                        std::size_t chunk = 65536);

}  // namespace zorl_service
