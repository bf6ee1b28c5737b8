// SHA-256 of byte strings and files, as 64 lower-case hexadecimal digits.
#pragma once

#include <windows.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "src/service/file_digest.hpp"

namespace zorl_cli::install {

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The SHA-256 of what an open file holds from its current position to its end, read in pieces
// of `chunk` bytes; the read error otherwise.
std::expected<std::string, zorl::base::Win32Error> sha256_rest(HANDLE file,
                                                               std::size_t chunk = 65536);

// The SHA-256 of a whole file (the service's, which checks the same files).
using zorl_service::FileDigestError;
using zorl_service::sha256_file;

}  // namespace zorl_cli::install
