// SHA-256 of byte strings and files, as 64 lower-case hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

#include "src/service/file_digest.hpp"

namespace zorl_cli::install {

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The SHA-256 of a whole file, or of an open one from where it stands (the service's, which
// checks the same files).
using zorl_service::FileDigestError;
using zorl_service::sha256_file;
using zorl_service::sha256_from;

}  // namespace zorl_cli::install
