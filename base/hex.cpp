/*
 * Turns bytes into lowercase hexadecimal text and makes random text from the same digit table.
 */
#include "base/hex.hpp"

#include <vector>

#include "base/random.hpp"

namespace zorl::base::hex {

namespace {
constexpr char digits[] = "0123456789abcdef";
}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // The byte 0x3f gives "3", then "f".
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
    zorl::base::fill_random(std::span(reinterpret_cast<std::uint8_t*>(draws.data()),
                                      draws.size() * sizeof(std::uint32_t)));
    std::string out;
    out.reserve(n);
    // The shift leaves 0 to 15, so the 16 digits are equally likely and no draw has to be
    // rejected; 0xA0000000 gives "a".
    for (std::uint32_t d : draws) out += digits[d >> 28];
    return out;
}

}  // namespace zorl::base::hex
