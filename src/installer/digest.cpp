#include "src/installer/digest.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/crypto.hpp"
#include "base/hex.hpp"

namespace zorl_cli::install {

namespace {

namespace crypto = zorl::base::crypto;

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Without the system's SHA-256 every digest would be wrong and nothing sensible can be
// answered, so the program stops.
template <typename T>
T or_stop(std::expected<T, std::string> result) {
    if (!result) std::abort();
    return std::move(*result);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    return zorl::base::hex::encode(or_stop(crypto::sha256(as_bytes(bytes))));
}

std::expected<std::string, FileDigestError> sha256_file(const std::filesystem::path& path,
                                                        std::size_t chunk) {
    zorl::base::FileHandle file(::CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::unexpected(FileDigestError{true, zorl::base::Win32Error::last()});
    crypto::Sha256 h = or_stop(crypto::Sha256::create());
    std::vector<char> buffer(chunk);
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                        nullptr))
            return std::unexpected(FileDigestError{false, zorl::base::Win32Error::last()});
        if (got == 0) break;
        if (!h.update(as_bytes(std::string_view(buffer.data(), got)))) std::abort();
    }
    return zorl::base::hex::encode(or_stop(h.finish()));
}

}  // namespace zorl_cli::install
