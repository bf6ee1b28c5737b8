/*
 * Converts bytes to padded base64 text and back, three bytes to four symbols at a time, each group
 * packed into an integer with its first byte highest. Encoding indexes the alphabet string, while
 * decoding looks symbols up in a reverse table built from that string at compile time, so the two
 * directions cannot drift apart.
 */
#include "base/base64.hpp"

#include <array>

namespace zorl::base::base64 {
namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet, "=" included, stay at -1, so one sign check in decode rejects
// them; "a" maps to 26.
constexpr std::array<std::int8_t, 256> make_values() {
    std::array<std::int8_t, 256> v{};
    v.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        v[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return v;
}
constexpr auto values = make_values();

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The bytes 4D 61 6E make 0x4D616E, which splits into 19, 22, 5, 46: "TWFu".
        const std::uint32_t n =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // A lone 4D becomes 0x4D0000, giving 19 and 16: "TQ==".
    if (rest == 1) {
        const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t n =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    // A non-empty text has at least four characters here, so looking two back stays in bounds.
    if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t symbols = last ? 4 - pad : 4;
        std::uint32_t n = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            std::int8_t v = 0;
            if (j < symbols) {
                v = values[static_cast<unsigned char>(text[i + j])];
                if (v < 0) return std::nullopt;  // outside the alphabet, or "=" too early
            }
            // Padding shifts in zeros, so the byte positions below hold for short groups too.
            n = (n << 6) | static_cast<std::uint32_t>(v);
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (symbols >= 3) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (symbols == 4) out.push_back(static_cast<std::uint8_t>(n));
        // The bits that the padding leaves over must be zero in the canonical form.
        if (symbols == 2 && (n & 0xFFFF) != 0) return std::nullopt;
        // "TWF=" gives 0x4D6140; its low byte 0x40 is not zero, so it is refused, while "TWE="
        // passes.
        if (symbols == 3 && (n & 0xFF) != 0) return std::nullopt;
    }
    return out;
}

}  // namespace zorl::base::base64
