/*
 * Checks the UTF-8 and UTF-16 conversions, the repair of malformed input, trimming by Unicode
 * white space, and counting by code points instead of bytes.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace zorl::base {
namespace {

TEST(Text, WidenAndNarrowRoundTrip) {
    const std::string s = "代理 ok \xF0\x9F\x98\x80";  // BMP, ASCII and a surrogate pair
    const std::wstring w = widen(s);
    // Two Chinese characters, a space, two letters, a space and two surrogates make 8 units, so
    // the pair starts at index 6.
    ASSERT_EQ(w.size(), 8u);
    EXPECT_EQ(w[0], L'\u4EE3');
    EXPECT_EQ(w[6], wchar_t(0xD83D));
    EXPECT_EQ(narrow(w), s);
}

TEST(Text, InvalidSequencesBecomeReplacementCharacters) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE4\xBB", "\xEF\xBF\xBD"},                 // truncated 3-byte sequence: one U+FFFD
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    // Direct repair and the round trip through UTF-16 must agree. A cut-off but valid start gives
    // one U+FFFD; bytes that can never form a sequence give one each.
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_utf8(c.in), c.out) << c.in;
        EXPECT_EQ(narrow(widen(c.in)), c.out) << c.in;
        EXPECT_FALSE(is_valid_utf8(c.in));
    }
    EXPECT_TRUE(is_valid_utf8("\xEF\xBF\xBD plain 中文"));
    EXPECT_EQ(narrow(std::wstring(1, wchar_t(0xDC00))), "\xEF\xBF\xBD");
}

TEST(Text, TrimsTheUnicodeWhiteSpaceSet) {
    EXPECT_EQ(trim_unicode(" \t\u3000\u00A0abc d\u2028\n\u0085"), "abc d");
    EXPECT_EQ(trim_unicode("\u200B x"), "\u200B x");  // zero-width space is not White_Space
    EXPECT_EQ(trim_unicode(" \u2003 "), "");
    EXPECT_TRUE(has_unicode_space("a\u202Fb"));
    EXPECT_FALSE(has_unicode_space("a\u200Bb"));
}

TEST(Text, CountsAndCutsByCodePoints) {
    EXPECT_EQ(count_chars("中文ab\xF0\x9F\x98\x80"), 5u);
    // Three characters here are seven bytes: 3 + 3 + 1.
    EXPECT_EQ(take_chars("中文ab", 3), "中文a");
    EXPECT_EQ(take_chars("ab", 5), "ab");
}

}  // namespace
}  // namespace zorl::base
