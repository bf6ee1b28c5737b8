/*
 * Draws random bytes from the system generator; both integer helpers go through fill_random, so
 * callers get a full result or the process ends, and there is no error to check.
 */
#include "base/random.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/system_api.hpp"

namespace zorl::base {

void fill_random(std::span<std::uint8_t> out) {
    // BCryptGenRandom takes a ULONG length; large buffers go in pieces.
    constexpr std::size_t chunk = 1u << 30;
    while (!out.empty()) {
        // A span of 2^30 + 5 bytes takes two passes, of 2^30 and 5 bytes; an empty span takes
        // none.
        const std::size_t n = out.size() < chunk ? out.size() : chunk;
        const NTSTATUS status = sys::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(n),
                                                     BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        // A negative NTSTATUS is a failure; zero and positive values are not.
        if (status < 0) {
            // Nothing to go on with: say why on standard error before the process ends.
            const auto missing = sys::bcrypt_failure();
            const std::string why = missing
                                        ? "无法从系统目录加载 bcrypt.dll：" + missing->describe()
                                        : "BCryptGenRandom 失败";
            std::fprintf(stderr, "系统随机数不可用（%s），进程结束\n", why.c_str());
            std::fflush(stderr);
            std::abort();
        }
        out = out.subspan(n);
    }
}

std::uint32_t random_u32() {
    std::uint8_t bytes[4];
    fill_random(bytes);
    std::uint32_t v;
    // Copied bytewise because the array need not be aligned for an integer; byte order does not
    // matter for random bits.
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
