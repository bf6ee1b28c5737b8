// Random numbers from the system's cryptographically secure source (BCryptGenRandom).
#pragma once

#include <cstdint>
#include <span>

namespace zorl::base {

// Fills the buffer with random bytes. The system source does not fail for valid
// arguments; if it ever does, the process ends rather than continue with weak values.
void fill_random(std::span<std::uint8_t> out);

std::uint32_t random_u32();
std::uint64_t random_u64();

}  // namespace zorl::base
