#include "src/hex.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace zorl_cli::hex {

namespace {
constexpr char digits[] = "0123456789abcdef";
}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

std::string encode(std::string_view bytes) {
    return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string random(std::size_t n) {
    if (n == 0) return {};
    // One 32-bit draw per digit; the digit is its top four bits.
    std::vector<std::uint32_t> draws(n);
    const NTSTATUS status = ::BCryptGenRandom(
        nullptr, reinterpret_cast<PUCHAR>(draws.data()),
        static_cast<ULONG>(draws.size() * sizeof(std::uint32_t)), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
        // Secrets must never come from a weaker source; the system generator does not
        // fail on a working system.
        std::fprintf(stderr, "BCryptGenRandom failed: 0x%08lx\n",
                     static_cast<unsigned long>(status));
        std::abort();
    }
    std::string out;
    out.reserve(n);
    for (std::uint32_t d : draws) out += digits[d >> 28];
    return out;
}

}  // namespace zorl_cli::hex
