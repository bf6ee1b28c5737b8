// Standard base64 (RFC 4648 alphabet with "=" padding), strict on reading.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorl::base::base64 {

std::string encode(std::span<const std::uint8_t> bytes);

// Accepts only the canonical encoding: the standard alphabet, a length that is a multiple of
// four, padding exactly where it is due and nowhere else, zero bits in the unused low bits of
// the last symbol, no white space. Anything else gives none.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace zorl::base::base64
