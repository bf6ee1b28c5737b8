/*
 * Hashes a file piece by piece, so memory use is one buffer whatever the file's size. sha256_file
 * opens the file, refuses at once when its size is over the bound, and leaves the reading to
 * sha256_from, which counts the bytes itself and watches the deadline.
 */
#include "src/service/file_digest.hpp"

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/win.hpp"

namespace zorl_service {

namespace {

std::unexpected<FileDigestError> out_of_bounds() {
    return std::unexpected(FileDigestError{false, zorl::base::Win32Error{}, true});
}

}  // namespace

std::expected<std::string, FileDigestError> sha256_from(void* file, std::size_t chunk,
                                                        DigestBounds bounds) {
    // Without the system's SHA-256 no digest can be trusted: the program stops.
    auto hash = zorl::base::crypto::Sha256::create();
    if (!hash) std::abort();
    // `chunk` must be at least 1 and fit a DWORD: a read of zero bytes returns zero, which the
    // loop takes for the end of the file.
    std::vector<std::uint8_t> buffer(chunk);
    std::uint64_t total = 0;
    for (;;) {
        if (std::chrono::steady_clock::now() >= bounds.deadline) return out_of_bounds();
        DWORD got = 0;
        if (!::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
            return std::unexpected(FileDigestError{false, zorl::base::Win32Error::last()});
        if (got == 0) break;
        total += got;
        // Reaching the bound exactly is allowed: with max_bytes 100 and pieces of 64, a file of
        // 100 bytes passes as 64 and 36.
        if (total > bounds.max_bytes) return out_of_bounds();  // grew while being read
        if (!hash->update(std::span<const std::uint8_t>(buffer.data(), got))) std::abort();
    }
    auto digest = hash->finish();
    if (!digest) std::abort();
    return zorl::base::hex::encode(*digest);
}

std::expected<std::string, FileDigestError> sha256_file(const std::filesystem::path& path,
                                                        std::size_t chunk, DigestBounds bounds) {
    zorl::base::FileHandle file(::CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::unexpected(FileDigestError{true, zorl::base::Win32Error::last()});
    LARGE_INTEGER size{};
    // A failed size query is no error here, since the count in sha256_from still enforces the
    // bound.
    if (::GetFileSizeEx(file.get(), &size) &&
        static_cast<std::uint64_t>(size.QuadPart) > bounds.max_bytes)
        return out_of_bounds();
    return sha256_from(file.get(), chunk, bounds);
}

}  // namespace zorl_service
