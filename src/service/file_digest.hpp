// SHA-256 of a file, read in pieces, as 64 lower-case hexadecimal digits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "base/win_error.hpp"

namespace zorl_service {

// Why hashing a file failed: it could not be opened, a read failed, or one of the bounds
// of DigestBounds was reached (`error` is then empty).
struct FileDigestError {
    bool opening = false;
    zorl::base::Win32Error error;
    bool out_of_bounds = false;
};

// How much a digest may read and until when; unbounded by default.
struct DigestBounds {
    std::uint64_t max_bytes = UINT64_MAX;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// The SHA-256 of what the open `file` holds from its current position to its end, read in
// pieces of `chunk` bytes, within `bounds` (the bytes counted from that position). `file` is
// a file HANDLE.
std::expected<std::string, FileDigestError> sha256_from(void* file, std::size_t chunk = 65536,
                                                        DigestBounds bounds = {});

// The SHA-256 of the whole file, read in pieces of `chunk` bytes; the file is closed in
// every case. A file larger than `bounds.max_bytes`, or one not read to its end by
// `bounds.deadline` (checked before each piece), fails with `out_of_bounds`.
std::expected<std::string, FileDigestError> sha256_file(const std::filesystem::path& path,
                                                        std::size_t chunk = 65536,
                                                        DigestBounds bounds = {});

}  // namespace zorl_service
