#include "base/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace zorl::base::hex {
namespace {

TEST(Hex, EncodesTwoLowercaseDigitsPerByte) {
    const std::array<std::uint8_t, 3> bytes{0x00, 0x0f, 0xff};
    EXPECT_EQ(encode(bytes), "000fff");
    EXPECT_EQ(encode(std::string_view("\x12\xab\x80", 3)), "12ab80");
    EXPECT_EQ(encode(std::span<const std::uint8_t>()), "");
}

TEST(Hex, RandomGivesLowercaseDigitsOfEveryValue) {
    EXPECT_EQ(random(0), "");
    const std::string a = random(32);
    ASSERT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(random(32), a);

    // All sixteen digits turn up in a long draw (a biased draw, for example from the
    // low bits only, would miss some).
    const std::string many = random(4096);
    EXPECT_EQ(std::set<char>(many.begin(), many.end()).size(), 16u);
}

}  // namespace
}  // namespace zorl::base::hex
