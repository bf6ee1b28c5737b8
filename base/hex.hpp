// Hexadecimal text: lowercase digits, no prefix, no separators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zorl::base::hex {

// Two digits per byte, high half first; empty input gives empty text.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// `n` digits, each chosen independently and uniformly by the system's cryptographically
// secure random generator (BCryptGenRandom).
std::string random(std::size_t n);

}  // namespace zorl::base::hex
