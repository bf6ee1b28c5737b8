// Random numbers from the system's cryptographically secure source (BCryptGenRandom, from the
// system folder's bcrypt.dll loaded on first use).
#pragma once

#include <cstdint>
#include <span>

namespace zorl::base {

// Fills the buffer with random bytes. The system source does not fail for valid
// arguments; if it ever does (or its library cannot be loaded), the process ends, after a
// line on standard error that says why, rather than continue with weak values.
void fill_random(std::span<std::uint8_t> out);

std::uint32_t random_u32();
std::uint64_t random_u64();

}  // namespace zorl::base
