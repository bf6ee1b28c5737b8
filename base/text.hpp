// UTF-8 / UTF-16 conversion and the Unicode White_Space set.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorl::base {

// UTF-8 to UTF-16; an invalid sequence becomes U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);

// Decodes the code point at `pos` and advances `pos`; an invalid sequence yields
// U+FFFD and advances by one byte (the maximal-subpart rule of Unicode).
char32_t decode_utf8(std::string_view s, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

// True for the 25 code points of Unicode's White_Space property.
bool is_unicode_space(char32_t cp);
// Removes leading and trailing White_Space characters.
std::string_view trim_unicode(std::string_view s);
// Whether the text holds any White_Space character.
bool has_unicode_space(std::string_view s);

// Number of code points (an invalid byte counts as one).
std::size_t count_chars(std::string_view s);
// The first `n` code points of the text.
std::string_view take_chars(std::string_view s, std::size_t n);

// Equal texts when the ASCII letters A-Z are taken as a-z (no other folding).
bool ascii_iequals(std::string_view a, std::string_view b);

// The text with invalid UTF-8 sequences replaced by U+FFFD.
std::string sanitize_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);

}  // namespace zorl::base
