/*
 * Turns a Unicode domain into its ASCII form label by label, and holds the Punycode encoder and
 * decoder this needs. Each label is mapped code point by code point and composed with NFC; then it
 * is checked by decoding when it starts with "xn--", or validated and encoded when it does not.
 * The Unicode form of each label is kept beside its ASCII form, because the bidi rule can be
 * applied only when the whole domain is known. Mappings and character classes come from Windows,
 * so results follow the tables of the system it runs on.
 */
#include "src/net/idna.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace zorl_cli::idna {
namespace {

// The Punycode parameters of RFC 3492. Encoder and decoder must share them, or one could not read
// what the other writes.
constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
constexpr std::uint32_t initial_bias = 72, initial_n = 128;
// The decoder compares against this before it adds or multiplies; the encoder starts its search
// for a minimum from it.
constexpr std::uint32_t maxint = 0xFFFFFFFF;

// Gives the bias for the next delta, so that the digit thresholds suit the size of the deltas
// seen. The first delta is damped much more, as it holds the jump from U+0080 to the script in
// use. For "bücher", delta 745 with 6 points becomes 745 / 700 = 1, stays 1 after adding 1 / 6,
// and gives 36 * 1 / 39 = 0.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    // `points` counts the character just handled as well, so it is at least 1.
    delta += delta / points;
    std::uint32_t k = 0;
    // The limit is 35 * 26 / 2 = 455; each turn stands for one more digit position.
    while (delta > ((base - tmin) * tmax) / 2) {
        delta /= base - tmin;
        k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
}

// 0 to 25 become a to z and 26 to 35 become 0 to 9; `d` must be below 36.
char digit_char(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Also true for empty text, so an empty label is neither normalised nor encoded.
bool is_ascii(std::u32string_view s) {
    return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}

// Callers test is_ascii first; the cast would cut a larger code point down to one byte.
std::string ascii_of(std::u32string_view s) {
    std::string out;
    for (const char32_t c : s) out.push_back(static_cast<char>(c));
    return out;
}

// Capitals count too, because to_ascii also asks this of a decoded label that has not been mapped
// yet.
bool starts_with_ace(std::u32string_view s) {
    return s.size() >= 4 && (s[0] == 'x' || s[0] == 'X') && (s[1] == 'n' || s[1] == 'N') &&
           s[2] == '-' && s[3] == '-';
}

std::wstring utf16_of(std::u32string_view s) {
    std::wstring out;
    for (const char32_t c : s) {
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600 after the subtraction: the upper ten bits give 0xD83D, the
            // lower ten 0xDE00.
            out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(c));
        }
    }
    return out;
}

std::u32string code_points_of(std::wstring_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char32_t c = s[i];
        // Only a complete pair is joined; a surrogate without its partner is passed on as it
        // stands.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] <= 0xDFFF) {
            out.push_back(0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00));
            ++i;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Tested before the mapping, so each of the four forms splits labels and comes out as "." in the
// result.
bool is_label_separator(char32_t c) {
    return c == 0x002E || c == 0x3002 || c == 0xFF0E || c == 0xFF61;
}

// Code points the standard's mapping removes.
bool is_ignored(char32_t c) {
    return c == 0x00AD || c == 0x034F || (c >= 0x180B && c <= 0x180D) || c == 0x180F ||
           c == 0x200B || c == 0x2060 || c == 0x2064 || (c >= 0xFE00 && c <= 0xFE0F) ||
           c == 0xFEFF || (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0xE0100 && c <= 0xE01EF);
}

constexpr char32_t zwnj = 0x200C, zwj = 0x200D;

// Code points of canonical combining class 9 (virama).
constexpr std::array<char32_t, 63> viramas = {
    0x94D,   0x9CD,   0xA4D,   0xACD,   0xB4D,   0xBCD,   0xC4D,   0xCCD,   0xD3B,
    0xD3C,   0xD4D,   0xDCA,   0xE3A,   0xEBA,   0xF84,   0x1039,  0x103A,  0x1714,
    0x1715,  0x1734,  0x17D2,  0x1A60,  0x1B44,  0x1BAA,  0x1BAB,  0x1BF2,  0x1BF3,
    0x2D7F,  0xA806,  0xA82C,  0xA8C4,  0xA953,  0xA9C0,  0xAAF6,  0xABED,  0x10A3F,
    0x11046, 0x11070, 0x1107F, 0x110B9, 0x11133, 0x11134, 0x111C0, 0x11235, 0x112EA,
    0x1134D, 0x11442, 0x114C2, 0x115BF, 0x1163F, 0x116B6, 0x1172B, 0x11839, 0x1193D,
    0x1193E, 0x119E0, 0x11A34, 0x11A47, 0x11A99, 0x11C3F, 0x11D44, 0x11D45, 0x11D97};

// A plain search is enough: it runs only for the character before a joiner.
bool is_virama(char32_t c) { return std::find(viramas.begin(), viramas.end(), c) != viramas.end(); }

// The platform's IDNA mapping of one code point, as Unicode text; none when it is not allowed.
std::optional<std::u32string> map_code_point(char32_t c) {
    // ASCII is not given to the platform. Only capitals change; characters such as "_" or "%"
    // stay, and the caller decides about them.
    if (c < 0x80) {
        return std::u32string(1, (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c);
    }
    // Empty text rather than none: the code point vanishes, but the label is not refused for it.
    if (is_ignored(c)) return std::u32string();
    // Nontransitional processing keeps the deviation characters; capital sharp s maps to ß.
    if (c == 0x00DF || c == 0x03C2 || c == zwj || c == zwnj) return std::u32string(1, c);
    if (c == 0x1E9E) return std::u32string(1, 0x00DF);
    // A surrogate on its own is no character and has no well-formed UTF-16 to hand to the
    // platform.
    if (c >= 0xD800 && c <= 0xDFFF) return std::nullopt;

    const std::wstring in = utf16_of(std::u32string_view(&c, 1));
    std::array<wchar_t, 256> ace{};
    // The platform gives only the finished ASCII form, so the mapping is read back out of it: Ü
    // comes out as "xn--tda", which the loop below decodes to ü. Without flags, unassigned code
    // points are refused.
    const int n = ::IdnToAscii(0, in.data(), static_cast<int>(in.size()), ace.data(),
                               static_cast<int>(ace.size()));
    if (n <= 0) return std::nullopt;
    const std::wstring_view mapped(ace.data(), static_cast<std::size_t>(n));
    std::u32string out;
    std::size_t start = 0;
    // The mapping may give more than one label; each is turned back into Unicode.
    while (start <= mapped.size()) {
        std::size_t end = mapped.find(L'.', start);
        // The last label has no full stop after it; `end` at the size also ends the loop below.
        if (end == std::wstring_view::npos) end = mapped.size();
        const std::wstring_view label = mapped.substr(start, end - start);
        if (label.size() >= 4 && (label[0] == L'x' || label[0] == L'X') &&
            (label[1] == L'n' || label[1] == L'N') && label[2] == L'-' && label[3] == L'-') {
            std::array<wchar_t, 256> uni{};
            const int m = ::IdnToUnicode(0, label.data(), static_cast<int>(label.size()),
                                         uni.data(), static_cast<int>(uni.size()));
            if (m <= 0) return std::nullopt;
            out += code_points_of(std::wstring_view(uni.data(), static_cast<std::size_t>(m)));
        } else {
            // A label that came out as ASCII may still have capitals, so they are lowered as for
            // ASCII input.
            for (const wchar_t w : label)
                out.push_back((w >= L'A' && w <= L'Z') ? w + (L'a' - L'A') : w);
        }
        if (end == mapped.size()) break;
        // The full stop is kept so that to_ascii can see that one code point would have made two
        // labels.
        out.push_back('.');
        start = end + 1;
    }
    return out;
}

std::optional<std::u32string> nfc(std::u32string_view s) {
    // ASCII is already in NFC. This also keeps empty text away from NormalizeString.
    if (is_ascii(s)) return std::u32string(s);
    const std::wstring in = utf16_of(s);
    // Without a buffer the call returns only an estimate of the size, which may prove too small;
    // hence the attempts below.
    int size =
        ::NormalizeString(NormalizationC, in.data(), static_cast<int>(in.size()), nullptr, 0);
    for (int attempt = 0; attempt < 4 && size > 0; ++attempt) {
        std::wstring out(static_cast<std::size_t>(size), L'\0');
        const int n = ::NormalizeString(NormalizationC, in.data(), static_cast<int>(in.size()),
                                        out.data(), size);
        if (n > 0) {
            // The buffer had the estimated size; cut it to what was written.
            out.resize(static_cast<std::size_t>(n));
            return code_points_of(out);
        }
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
        // With this error the result is the new estimate, negated.
        size = -n;
    }
    return std::nullopt;
}

// Normalises only when the whole label is mapped, since a letter and a mark from separate code
// points may compose into one.
std::optional<std::u32string> map_label(std::u32string_view label) {
    std::u32string mapped;
    for (const char32_t c : label) {
        auto m = map_code_point(c);
        if (!m) return std::nullopt;
        mapped += *m;
    }
    return nfc(mapped);
}

WORD char_type(DWORD info, char32_t c) {
    const std::wstring s = utf16_of(std::u32string_view(&c, 1));
    // One type is written per UTF-16 unit, and a code point takes at most two.
    std::array<WORD, 2> types{};
    if (!::GetStringTypeW(info, s.data(), static_cast<int>(s.size()), types.data())) return 0;
    return types[0];
}

bool is_combining_mark(char32_t c) {
    return (char_type(CT_CTYPE3, c) & (C3_NONSPACING | C3_VOWELMARK)) != 0;
}

enum class Bidi { L, R, EN, ES, ET, AN, CS, ON, BN, NSM, other };

// The bidi class by the platform's character types; R stands for R and AL alike, which the
// bidi rule treats the same.
Bidi bidi_class(char32_t c) {
    // CT_CTYPE2 has no class for nonspacing marks, so CT_CTYPE3 has to be asked first.
    if ((char_type(CT_CTYPE3, c) & C3_NONSPACING) != 0) return Bidi::NSM;
    switch (char_type(CT_CTYPE2, c)) {
        case C2_LEFTTORIGHT:
            return Bidi::L;
        case C2_RIGHTTOLEFT:
            return Bidi::R;
        case C2_EUROPENUMBER:
            return Bidi::EN;
        case C2_EUROPESEPARATOR:
            return Bidi::ES;
        case C2_EUROPETERMINATOR:
            return Bidi::ET;
        case C2_ARABICNUMBER:
            return Bidi::AN;
        case C2_COMMONSEPARATOR:
            return Bidi::CS;
        case C2_OTHERNEUTRAL:
            return Bidi::ON;
        case C2_NOTAPPLICABLE:
            return Bidi::BN;
        // Separators of blocks and segments and white space end here; no list in bidi_label_ok
        // allows `other`.
        default:
            return Bidi::other;
    }
}

// The rules of a label (UTS #46 validity criteria with CheckHyphens off): no leading
// combining mark, and a joiner only right after a virama.
bool valid_label(std::u32string_view label) {
    // Empty labels are accepted, as in "a..b".
    if (label.empty()) return true;
    if (is_combining_mark(label.front())) return false;
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] != zwj && label[i] != zwnj) continue;
        if (i == 0 || !is_virama(label[i - 1])) return false;
    }
    return true;
}

// RFC 5893's six conditions for one label of a bidi domain name.
bool bidi_label_ok(std::u32string_view label) {
    if (label.empty()) return true;
    std::vector<Bidi> classes;
    for (const char32_t c : label) classes.push_back(bidi_class(c));
    const auto allowed = [&](std::initializer_list<Bidi> set) {
        return std::all_of(classes.begin(), classes.end(), [&](Bidi b) {
            return std::find(set.begin(), set.end(), b) != set.end();
        });
    };
    // Nonspacing marks at the end do not count: the character before them must satisfy the rule
    // for the last one.
    const auto last =
        std::find_if(classes.rbegin(), classes.rend(), [](Bidi b) { return b != Bidi::NSM; });
    if (last == classes.rend()) return false;
    if (classes.front() == Bidi::R) {
        if (!allowed({Bidi::R, Bidi::AN, Bidi::EN, Bidi::ES, Bidi::CS, Bidi::ET, Bidi::ON, Bidi::BN,
                      Bidi::NSM}))
            return false;
        if (*last != Bidi::R && *last != Bidi::EN && *last != Bidi::AN) return false;
        // European and Arabic digits may each occur in a right-to-left label, but not together.
        const bool en = std::find(classes.begin(), classes.end(), Bidi::EN) != classes.end();
        const bool an = std::find(classes.begin(), classes.end(), Bidi::AN) != classes.end();
        return !(en && an);
    }
    // A label starting with a digit fails here, even an ASCII one: "1a" is refused beside a Hebrew
    // label.
    if (classes.front() != Bidi::L) return false;
    if (!allowed({Bidi::L, Bidi::EN, Bidi::ES, Bidi::CS, Bidi::ET, Bidi::ON, Bidi::BN, Bidi::NSM}))
        return false;
    return *last == Bidi::L || *last == Bidi::EN;
}

bool is_rtl_label(std::u32string_view label) {
    return std::any_of(label.begin(), label.end(), [](char32_t c) {
        const Bidi b = bidi_class(c);
        return b == Bidi::R || b == Bidi::AN;
    });
}

}  // namespace

// For "bcher-kva" the basic part is "bcher"; k, v and a are the digits 10, 21 and 0, so i = 10 +
// 21 * 35 = 745. With 6 positions, n = 128 + 745 / 6 = 252 (ü) and i = 745 % 6 = 1, which gives
// "bücher".
std::optional<std::u32string> punycode_decode(std::string_view in) {
    std::u32string out;
    std::size_t pos = 0;
    // The last dash divides, as the basic part may contain dashes itself. A dash in front is no
    // divider; it is then read as a digit and refused.
    if (const std::size_t dash = in.rfind('-'); dash != std::string_view::npos && dash > 0) {
        for (std::size_t i = 0; i < dash; ++i) {
            const auto ch = static_cast<unsigned char>(in[i]);
            if (ch >= 0x80) return std::nullopt;
            out.push_back(ch);
        }
        pos = dash + 1;
    }
    std::uint32_t n = initial_n, i = 0, bias = initial_bias;
    while (pos < in.size()) {
        const std::uint32_t old_i = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = base;; k += base) {
            // The text ended in the middle of a number.
            if (pos >= in.size()) return std::nullopt;
            const auto ch = static_cast<unsigned char>(in[pos++]);
            std::uint32_t digit = 0;
            if (ch >= 'a' && ch <= 'z') {
                digit = ch - 'a';
            } else if (ch >= 'A' && ch <= 'Z') {
                digit = ch - 'A';
            } else if (ch >= '0' && ch <= '9') {
                digit = ch - '0' + 26;
            } else {
                return std::nullopt;
            }
            // Tested by division, so that i + digit * w cannot wrap around.
            if (digit > (maxint - i) / w) return std::nullopt;
            i += digit * w;
            // The threshold for this position, kept within tmin and tmax; a digit below it is the
            // last of its number.
            const std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
            if (digit < t) break;
            if (w > maxint / (base - t)) return std::nullopt;
            w *= base - t;
        }
        const auto count = static_cast<std::uint32_t>(out.size() + 1);
        // `i` is at least 1 after an insertion, so a zero `old_i` marks the first delta.
        bias = adapt(i - old_i, count, old_i == 0);
        if (i / count > maxint - n) return std::nullopt;
        // `i` counts through all positions for one code point before the next: the quotient moves
        // `n`, the remainder is the position.
        n += i / count;
        i %= count;
        if (n < 0x80 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
        out.insert(out.begin() + i, static_cast<char32_t>(n));
        ++i;
    }
    return out;
}

// The reverse of punycode_decode. For "bücher" it writes "bcher-", then delta = (252 - 128) * 6 =
// 744, plus 1 for the "b" before the ü. 745 gives the digits 10, 21 and 0, so the result is
// "bcher-kva".
std::string punycode_encode(std::u32string_view in) {
    std::string out;
    for (const char32_t c : in)
        if (c < 0x80) out.push_back(static_cast<char>(c));
    const auto basic = static_cast<std::uint32_t>(out.size());
    std::uint32_t handled = basic;
    // Without basic characters there is no dash: "ü" gives "tda".
    if (basic > 0) out.push_back('-');
    std::uint32_t n = initial_n, delta = 0, bias = initial_bias;
    while (handled < in.size()) {
        std::uint32_t m = maxint;
        for (const char32_t c : in)
            if (c >= n && c < m) m = c;
        // Skips the code points that do not occur, each worth one step per possible position.
        delta += (m - n) * (handled + 1);
        n = m;
        for (const char32_t c : in) {
            if (c < n) ++delta;
            if (c != n) continue;
            std::uint32_t q = delta;
            for (std::uint32_t k = base;; k += base) {
                const std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
                if (q < t) break;
                // Writes the part the threshold leaves for this position; the quotient carries the
                // rest on.
                out.push_back(digit_char(t + (q - t) % (base - t)));
                q = (q - t) / (base - t);
            }
            out.push_back(digit_char(q));
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        // Steps over the position at the end of the text, to where the next code point starts.
        ++delta;
        ++n;
    }
    return out;
}

std::optional<std::string> to_ascii(std::u32string_view domain) {
    // Labels as the mapping leaves them, and their Unicode form for the bidi rule.
    std::vector<std::u32string> unicode;
    std::vector<std::string> ascii;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = start;
        while (end < domain.size() && !is_label_separator(domain[end])) ++end;
        auto mapped = map_label(domain.substr(start, end - start));
        // A mapping that gives a full stop would make a new label: not allowed.
        if (!mapped || mapped->find(U'.') != std::u32string::npos) return std::nullopt;
        // Tested after the mapping, so "XN--" is found as well.
        if (starts_with_ace(*mapped)) {
            if (!is_ascii(*mapped)) return std::nullopt;
            auto decoded = punycode_decode(ascii_of(*mapped).substr(4));
            // An A-label stands for a non-empty label with a non-ASCII character, which does
            // not itself look like an A-label and which the mapping leaves as it is.
            if (!decoded || is_ascii(*decoded) || starts_with_ace(*decoded)) return std::nullopt;
            auto again = map_label(*decoded);
            if (!again || *again != *decoded || !valid_label(*decoded)) return std::nullopt;
            // The label is kept as mapped; the decoded form serves only the checks.
            ascii.push_back(ascii_of(*mapped));
            unicode.push_back(std::move(*decoded));
        } else {
            if (!valid_label(*mapped)) return std::nullopt;
            ascii.push_back(is_ascii(*mapped) ? ascii_of(*mapped)
                                              : "xn--" + punycode_encode(*mapped));
            unicode.push_back(std::move(*mapped));
        }
        if (end >= domain.size()) break;
        // After a separator at the very end one more, empty, label follows, so "a." keeps its full
        // stop.
        start = end + 1;
    }
    // One right-to-left label puts every label under the bidi rule, so this has to wait for the
    // last of them.
    if (std::any_of(unicode.begin(), unicode.end(),
                    [](const auto& l) { return is_rtl_label(l); })) {
        for (const auto& label : unicode)
            if (!bidi_label_ok(label)) return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 0; i < ascii.size(); ++i) {
        if (i > 0) out.push_back('.');
        out += ascii[i];
    }
    return out;
}

}  // namespace zorl_cli::idna
