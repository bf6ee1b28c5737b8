#include "src/installer/digest.hpp"

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <span>
#include <utility>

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

}  // namespace zorl_cli::install
