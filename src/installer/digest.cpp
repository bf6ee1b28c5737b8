#include "src/installer/digest.hpp"

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <span>
#include <utility>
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

std::expected<std::string, zorl::base::Win32Error> sha256_rest(HANDLE file, std::size_t chunk) {
    auto hash = or_stop(crypto::Sha256::create());
    std::vector<std::uint8_t> buffer(chunk);
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
            return std::unexpected(zorl::base::Win32Error::last());
        if (got == 0) break;
        if (!hash.update(std::span<const std::uint8_t>(buffer.data(), got))) std::abort();
    }
    return zorl::base::hex::encode(or_stop(hash.finish()));
}

}  // namespace zorl_cli::install
