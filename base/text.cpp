/*
 * Converts between UTF-8 and UTF-16 and answers questions about UTF-8 text by whole code points.
 * The functions that read UTF-8 as characters step through it with decode_utf8, so they agree on
 * where a character ends and on how malformed bytes count. append_utf8 is the encoding
 * counterpart, shared by narrow and sanitize_utf8. Malformed input is never an error here: it
 * turns into U+FFFD, and only is_valid_utf8 reports it. No state is kept between calls.
 */
#include "base/text.hpp"

#include <algorithm>

namespace zorl::base {

// The caller must ensure pos < s.size(), since the first byte is read unchecked. Each call moves
// pos forward by at least one byte, which is what lets the callers' loops end.
char32_t decode_utf8(std::string_view s, std::size_t& pos) {
    constexpr char32_t bad = 0xFFFD;
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        // The narrowed second byte rejects overlong forms (after E0 and F0), surrogates (after ED)
        // and values above U+10FFFF (after F4).
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++pos;
        return bad;
    }
    std::size_t i = 1;
    for (; i < len; ++i) {
        if (pos + i >= s.size()) break;
        const auto b = static_cast<unsigned char>(s[pos + i]);
        const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (i < len) {
        // For E2 82 41 the loop stops at i = 2, so pos skips two bytes and the 41 is decoded next
        // as a letter of its own.
        pos += i;  // the maximal valid prefix is replaced by one U+FFFD
        return bad;
    }
    pos += len;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::wstring widen(std::string_view utf8) {
    std::wstring out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const char32_t cp = decode_utf8(utf8, pos);
        if (cp >= 0x10000) {
            // U+1F600 gives v = 0xF600, hence the pair D83D DE00.
            const char32_t v = cp - 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(cp));
        }
    }
    return out;
}

std::string narrow(std::wstring_view utf16) {
    std::string out;
    // Only a starting size: one UTF-16 unit can need up to three bytes.
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t u = static_cast<char16_t>(utf16[i]);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size()) {
            const char32_t l = static_cast<char16_t>(utf16[i + 1]);
            if (l >= 0xDC00 && l <= 0xDFFF) {
                u = 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00);
                ++i;
            }
        }
        append_utf8(out, u);  // a lone surrogate becomes U+FFFD
    }
    return out;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        if (!is_unicode_space(decode_utf8(s, next))) break;
        begin = next;
    }
    // end follows the last character that is not a space, so inner spaces survive: " a b " gives
    // begin 1 and end 4. Text of spaces alone leaves end equal to begin, an empty view.
    std::size_t end = begin;
    for (std::size_t pos = begin; pos < s.size();) {
        if (!is_unicode_space(decode_utf8(s, pos))) end = pos;
    }
    return s.substr(begin, end - begin);
}

bool has_unicode_space(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        if (is_unicode_space(decode_utf8(s, pos))) return true;
    }
    return false;
}

std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < s.size(); ++n) decode_utf8(s, pos);
    return n;
}

// Cuts only between characters; when n exceeds the count, the whole text is returned. The result
// views the caller's bytes.
std::string_view take_chars(std::string_view s, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < s.size(); ++i) decode_utf8(s, pos);
    return s.substr(0, pos);
}

std::string sanitize_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) append_utf8(out, decode_utf8(s, pos));
    return out;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t start = pos;
        // U+FFFD may also be properly encoded in the text, so its own three bytes are told apart
        // from a decoding failure.
        if (decode_utf8(s, pos) == 0xFFFD &&
            s.substr(start, 3) != std::string_view("\xEF\xBF\xBD", 3))
            return false;
    }
    return true;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Bytes outside A-Z, including those of multibyte characters, must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace zorl::base
