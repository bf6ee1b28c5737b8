#include "base/random.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>
#include <cstring>

namespace zorl::base {

void fill_random(std::span<std::uint8_t> out) {
    // BCryptGenRandom takes a ULONG length; large buffers go in pieces.
    constexpr std::size_t chunk = 1u << 30;
    while (!out.empty()) {
        const std::size_t n = out.size() < chunk ? out.size() : chunk;
        const NTSTATUS status = ::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(n),
                                                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) std::abort();
        out = out.subspan(n);
    }
}

std::uint32_t random_u32() {
    std::uint8_t bytes[4];
    fill_random(bytes);
    std::uint32_t v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
}

std::uint64_t random_u64() {
    std::uint8_t bytes[8];
    fill_random(bytes);
    std::uint64_t v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
}

}  // namespace zorl::base
