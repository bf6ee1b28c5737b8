/*
 * Parses absolute URLs the way the URL Standard does and writes them back in normal form. `parse`
 * decodes the input, strips it and hands it to a `Parser`, whose `run` moves a cursor over the
 * code points and calls `step` for each; the states fill in the `Url` piece by piece and pass text
 * on through a shared buffer. Host text goes to `parse_host`, which chooses between IPv6, opaque
 * host, IPv4 and domain, the last with the help of the IDNA code. Components are stored already
 * percent-encoded, so `href` only has to join them.
 */
#include "src/net/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "base/text.hpp"
#include "src/net/idna.hpp"

namespace zorl_cli::url {

namespace {

// Above U+10FFFF, so no code point of the input can be equal to it.
constexpr char32_t eof = 0xFFFFFFFF;

bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alnum(char32_t c) { return is_alpha(c) || is_digit(c); }
// Changes ASCII letters only.
char32_t lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
// The argument must have passed is_hex.
unsigned hex_value(char32_t c) {
    if (is_digit(c)) return c - '0';
    return static_cast<unsigned>(lower(c) - 'a' + 10);
}

// ---- percent-encoding ---------------------------------------------------------------------

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Whether the code point (or byte) `c` is in the encode set; everything above U+007E always is.
bool in_set(char32_t c, EncodeSet set) {
    if (c <= 0x1F || c > 0x7E) return true;
    // The printable characters that the set adds. "%" is in none of them, so an escape already in
    // the input is not encoded a second time.
    std::string_view extra;
    switch (set) {
        case EncodeSet::c0_control:
            return false;
        case EncodeSet::fragment:
            extra = " \"<>`";
            break;
        case EncodeSet::query:
            extra = " \"#<>";
            break;
        case EncodeSet::special_query:
            extra = " \"#<>'";
            break;
        case EncodeSet::path:
            extra = " \"#<>?^`{}";
            break;
        case EncodeSet::userinfo:
            // Holds "/", ":" and "@" too, which would otherwise end or split the user name and
            // password when the URL is read again.
            extra = " \"#<>?^`{}/:;=@[\\]|";
            break;
    }
    return extra.find(static_cast<char>(c)) != std::string_view::npos;
}

void percent_encode_byte(std::string& out, unsigned char b) {
    constexpr std::string_view digits = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
}

// UTF-8 percent-encodes one code point with the set and appends the result.
void encode(std::string& out, char32_t cp, EncodeSet set) {
    if (cp < 0x80) {
        if (in_set(cp, set)) {
            percent_encode_byte(out, static_cast<unsigned char>(cp));
        } else {
            out.push_back(static_cast<char>(cp));
        }
        return;
    }
    // Beyond ASCII every byte of the UTF-8 form is encoded: é becomes "%C3%A9".
    std::string bytes;
    zorl::base::append_utf8(bytes, cp);
    for (const char b : bytes) percent_encode_byte(out, static_cast<unsigned char>(b));
}

std::string encode(std::u32string_view s, EncodeSet set) {
    std::string out;
    for (const char32_t cp : s) encode(out, cp, set);
    return out;
}

std::u32string decode(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    // decode_utf8 moves `pos` forward itself, so the loop has no step of its own.
    for (std::size_t pos = 0; pos < utf8.size();) out.push_back(zorl::base::decode_utf8(utf8, pos));
    return out;
}

// The percent-decoding of the UTF-8 form of `s`.
std::string percent_decode(std::u32string_view s) {
    std::string bytes;
    for (const char32_t cp : s) zorl::base::append_utf8(bytes, cp);
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        // A "%" without two hex digits after it is ordinary text: "%zz" and a final "%4" stay
        // unchanged.
        if (b == '%' && i + 2 < bytes.size() && is_hex(static_cast<unsigned char>(bytes[i + 1])) &&
            is_hex(static_cast<unsigned char>(bytes[i + 2]))) {
            out.push_back(
                static_cast<char>(hex_value(static_cast<unsigned char>(bytes[i + 1])) * 16 +
                                  hex_value(static_cast<unsigned char>(bytes[i + 2]))));
            // The decoded byte is not looked at again, so "%2541" gives "%41" and not "A".
            i += 2;
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
    return out;
}

// The code points of an all-ASCII buffer as a string.
std::string ascii(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    // The cast loses nothing only because the parser buffers given here hold ASCII.
    for (const char32_t c : s) out.push_back(static_cast<char>(c));
    return out;
}

// ---- schemes --------------------------------------------------------------------------------

bool is_special_scheme(std::string_view s) {
    // Compares exactly; the parser has already lower-cased the scheme.
    return s == "ftp" || s == "file" || s == "http" || s == "https" || s == "ws" || s == "wss";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "ftp") return 21;
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return std::nullopt;
}

// ---- hosts ----------------------------------------------------------------------------------

bool is_forbidden_host_code_point(char32_t c) {
    // The length is given because the list starts with a NUL, where a plain literal would end at
    // once.
    constexpr std::string_view forbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
    return c < 0x80 && forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_forbidden_domain_code_point(char32_t c) {
    // A domain may hold no "%" either: one that is still there after percent-decoding makes the
    // host invalid.
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    // There is at least one part, even for empty text, so callers may use back(). "a." gives "a"
    // and an empty part.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// The standard's domain to ASCII. A domain of ASCII letters, digits and the like whose labels
// do not start with "xn--" is only lower-cased; anything else goes through the IDNA mapping.
std::expected<std::string, ParseError> domain_to_ascii(std::string_view bytes) {
    const bool plain_ascii = std::all_of(
        bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string domain;
    bool needs_idna = !plain_ascii;
    if (plain_ascii) {
        domain.assign(bytes);
        for (char& ch : domain) ch = static_cast<char>(lower(static_cast<unsigned char>(ch)));
        // Looks at the lowered copy, so "XN--" also leads to the full IDNA check.
        for (const std::string_view label : split_dots(domain))
            needs_idna = needs_idna || label.starts_with("xn--");
    }
    if (needs_idna) {
        // Starts again from the original bytes; the IDNA mapping does its own lower-casing.
        std::u32string points;
        for (std::size_t pos = 0; pos < bytes.size();)
            points.push_back(zorl::base::decode_utf8(bytes, pos));
        auto ascii = idna::to_ascii(points);
        if (!ascii) return std::unexpected(ParseError::domain_to_ascii);
        domain = std::move(*ascii);
    }
    // Reached for an empty host and for one made only of code points that the mapping drops.
    if (domain.empty()) return std::unexpected(ParseError::domain_to_ascii);
    // Checked on the result, since percent-decoding and mapping can bring in such characters:
    // "a%2Fb" has become "a/b" and is refused.
    for (const char ch : domain) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) {
            return std::unexpected(ParseError::domain_invalid_code_point);
        }
    }
    return domain;
}

// An IPv4 number part: decimal, octal after a leading "0", hexadecimal after "0x". Values above
// 2^32 are kept as 2^32 + 1, which every caller refuses.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && (s.starts_with("0x") || s.starts_with("0X"))) {
        // "0x" alone leaves no digits and counts as 0.
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        // "0" alone is too short for this branch and stays decimal; "010" is 8.
        s.remove_prefix(1);
        radix = 8;
    }
    constexpr std::uint64_t too_big = (std::uint64_t{1} << 32) + 1;
    std::uint64_t value = 0;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        unsigned digit = 0;
        if (radix == 16 && is_hex(c)) {
            digit = hex_value(c);
        } else if (radix != 16 && c >= '0' && c < '0' + radix) {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        value = value * radix + digit;
        // Capping after each digit keeps value * 16 + 15 far within 64 bits, however long the part
        // is.
        if (value > too_big) value = too_big;
    }
    return value;
}

bool ends_in_number(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty()) {
        // A single full stop at the end is ignored, but empty text as a whole is no number.
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    bool digits = !last.empty();
    for (const char ch : last) digits = digits && is_digit(static_cast<unsigned char>(ch));
    return digits || ipv4_number(last).has_value();
}

// Takes one to four numbers and writes the usual four. The last number fills all bytes the others
// leave: "127.1" is (127 << 24) + 1, so 127.0.0.1.
std::expected<Host, ParseError> parse_ipv4(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::unexpected(ParseError::ipv4_too_many_parts);
    std::vector<std::uint64_t> numbers;
    for (const std::string_view part : parts) {
        const auto n = ipv4_number(part);
        if (!n) return std::unexpected(ParseError::ipv4_non_numeric_part);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::unexpected(ParseError::ipv4_out_of_range_part);
    }
    // The limit for the last number is 256 to the power of the bytes left: 256 after three others,
    // 2^24 after one, 2^32 when it stands alone.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
        return std::unexpected(ParseError::ipv4_out_of_range_part);
    }
    std::uint64_t address = numbers.back();
    // The first number goes to bits 24 to 31, the second to 16 to 23, the third to 8 to 15.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (shift != 24) text.push_back('.');
        text += std::to_string((address >> shift) & 0xFF);
    }
    return Host{HostKind::ipv4, std::move(text)};
}

// Reads the text between the brackets into eight pieces and writes it in its shortest form. In
// "1::2" the 1 is piece 0, the "::" takes place 1 and sets `compress` to 2, and the 2 lands in
// piece 2. The swap below moves it to piece 7, and the zeros between are written as "::" again.
std::expected<Host, ParseError> parse_ipv6(std::u32string_view in) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto c = [&] { return p < in.size() ? in[p] : eof; };
    if (c() == ':') {
        // A colon in front is valid only as the first half of "::".
        if (p + 1 >= in.size() || in[p + 1] != ':') {
            return std::unexpected(ParseError::ipv6_invalid_compression);
        }
        p += 2;
        // The "::" uses up one place itself, so it stands for at least one zero piece. `compress`
        // is the index of the piece after it.
        compress = ++piece;
    }
    while (c() != eof) {
        if (piece == 8) return std::unexpected(ParseError::ipv6_too_many_pieces);
        // A colon here is the second of a pair, as the first was passed after the piece before it.
        if (c() == ':') {
            if (compress) return std::unexpected(ParseError::ipv6_multiple_compression);
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0, length = 0;
        // At most four digits are taken; a fifth is then neither ":" nor "." and fails below.
        while (length < 4 && is_hex(c())) {
            value = value * 0x10 + hex_value(c());
            ++p;
            ++length;
        }
        if (c() == '.') {
            if (length == 0) return std::unexpected(ParseError::ipv4_in_ipv6_invalid_code_point);
            // The digits just read as hexadecimal are the first decimal number of an IPv4 part, so
            // go back and read them again.
            p -= length;
            // The IPv4 part fills two pieces, so it can start at piece 6 at the latest.
            if (piece > 6) return std::unexpected(ParseError::ipv4_in_ipv6_too_many_pieces);
            unsigned numbers_seen = 0;
            while (c() != eof) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (c() == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::unexpected(ParseError::ipv4_in_ipv6_invalid_code_point);
                    }
                }
                if (!is_digit(c())) {
                    return std::unexpected(ParseError::ipv4_in_ipv6_invalid_code_point);
                }
                while (is_digit(c())) {
                    const unsigned number = c() - '0';
                    if (!ipv4_piece) {
                        // The first digit is stored as it is, and a further digit after a 0 is
                        // refused: "0" is valid, "01" is not.
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return std::unexpected(ParseError::ipv4_in_ipv6_invalid_code_point);
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    // Tested after each digit, so the number cannot grow large.
                    if (*ipv4_piece > 255) {
                        return std::unexpected(ParseError::ipv4_in_ipv6_out_of_range_part);
                    }
                    ++p;
                }
                // Two decimal numbers share a piece: 192 and 168 give 192 * 256 + 168 = 0xC0A8.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                // The piece is full after every second number.
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::unexpected(ParseError::ipv4_in_ipv6_too_few_parts);
            // An IPv4 part can only be the end of the address.
            break;
        }
        if (c() == ':') {
            ++p;
            // "1:" ends in half a separator and is refused; in "1::" another colon follows, and
            // the top of the loop takes it.
            if (c() == eof) return std::unexpected(ParseError::ipv6_invalid_code_point);
        } else if (c() != eof) {
            return std::unexpected(ParseError::ipv6_invalid_code_point);
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // Moves the pieces read after "::" to the end, last one first; the zeros they change
        // places with fill the gap.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::unexpected(ParseError::ipv6_too_few_pieces);
    }

    // Serialise: the first longest run of two or more zero pieces becomes "::".
    std::optional<std::size_t> longest;
    // Starting at 1 means that a single zero piece is written as "0" and not shortened.
    std::size_t longest_size = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        // A strict comparison, so the first of several equally long runs is chosen.
        if (j - i > longest_size) {
            longest = i;
            longest_size = j - i;
        }
        i = j;
    }
    constexpr std::string_view digits = "0123456789abcdef";
    std::string text = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (longest == i) {
            // A piece before the run has already written its colon, so one more makes "::"; only
            // at the start are both needed.
            text += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string hex;
        // Digits come lowest first and go in at the front. The test for empty text lets a zero
        // piece give "0".
        for (unsigned v = address[i]; hex.empty() || v != 0; v >>= 4)
            hex.insert(hex.begin(), digits[v & 0xF]);
        text += hex;
        if (i != 7) text.push_back(':');
    }
    text.push_back(']');
    return Host{HostKind::ipv6, std::move(text)};
}

// The host of a scheme that is not special: neither percent-decoding, IDNA nor IPv4 applies, and
// its case is kept.
std::expected<Host, ParseError> parse_opaque_host(std::u32string_view in) {
    for (const char32_t c : in) {
        if (is_forbidden_host_code_point(c)) {
            return std::unexpected(ParseError::host_invalid_code_point);
        }
    }
    std::string text = encode(in, EncodeSet::c0_control);
    const HostKind kind = text.empty() ? HostKind::empty : HostKind::opaque;
    return Host{kind, std::move(text)};
}

// Brackets are looked at first, for any scheme. For a special scheme the text is then
// percent-decoded and made ASCII before the IPv4 test, so an address written with escapes or
// mapped digits is recognised too.
std::expected<Host, ParseError> parse_host(std::u32string_view in, bool is_opaque) {
    if (!in.empty() && in.front() == '[') {
        if (in.size() < 2 || in.back() != ']') return std::unexpected(ParseError::ipv6_unclosed);
        return parse_ipv6(in.substr(1, in.size() - 2));
    }
    if (is_opaque) return parse_opaque_host(in);
    auto ascii_domain = domain_to_ascii(percent_decode(in));
    if (!ascii_domain) return std::unexpected(ascii_domain.error());
    if (ends_in_number(*ascii_domain)) return parse_ipv4(*ascii_domain);
    return Host{HostKind::domain, std::move(*ascii_domain)};
}

// ---- paths ----------------------------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || zorl::base::ascii_iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
    // An escaped dot counts as a dot, so "%2e%2E" goes up one level as ".." does.
    return s == ".." || zorl::base::ascii_iequals(s, ".%2e") ||
           zorl::base::ascii_iequals(s, "%2e.") || zorl::base::ascii_iequals(s, "%2e%2e");
}

bool is_windows_drive_letter(std::u32string_view s) {
    // "C|" is accepted as an older way to write "C:"; path_step turns it into the colon form.
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// The same test for a finished path segment; the other overload is for the parser's buffer of code
// points.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
           (s[1] == ':' || s[1] == '|');
}

}  // namespace

// ---- the parser's state machine -------------------------------------------------------------

class Parser {
  public:
    explicit Parser(std::u32string input) : in_(std::move(input)) {}

    // Calls `step` once per cursor position, the end included. A state that wants its character
    // handled by the next state sets the cursor back by one, which the increment here undoes.
    std::expected<Url, ParseError> run() {
        const auto size = static_cast<std::ptrdiff_t>(in_.size());
        for (;;) {
            if (const auto failure = step()) return std::unexpected(*failure);
            // Tested after the step, so that the end of input reaches a state, and a state that
            // steps back from the end gets another turn.
            if (p_ >= size) break;
            ++p_;
        }
        return std::move(url_);
    }

  private:
    // The states of the URL Standard for input without a base URL.
    enum class State {
        scheme_start,
        scheme,
        no_scheme,
        special_authority_slashes,
        special_authority_ignore_slashes,
        path_or_authority,
        authority,
        host,
        port,
        file,
        file_slash,
        file_host,
        path_start,
        path,
        opaque_path,
        query,
        fragment,
    };

    char32_t c() const {
        // Gives `eof` past the end and also while the cursor is before the first character.
        return p_ >= 0 && p_ < static_cast<std::ptrdiff_t>(in_.size()) ? in_[p_] : eof;
    }
    // Whether the text after the current code point starts with `ch`.
    bool next_is(char32_t ch) const {
        const auto next = p_ + 1;
        return next < static_cast<std::ptrdiff_t>(in_.size()) && in_[next] == ch;
    }
    bool special() const { return is_special_scheme(url_.scheme_); }
    // "\" ends a host like "/" does, but only for special schemes.
    bool ends_host(char32_t ch) const {
        return ch == eof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\');
    }

    // Runs the current state once; a value is a failure.
    std::optional<ParseError> step();
    std::optional<ParseError> path_step();
    void shorten_path() {
        auto& path = url_.path_;
        if (url_.scheme_ == "file" && path.size() == 1 && is_windows_drive_letter(path[0]) &&
            path[0][1] == ':') {
            return;
        }
        if (!path.empty()) path.pop_back();
    }

    std::u32string in_;
    // Signed, because stepping back at the start sets it to -1 until `run` adds one.
    std::ptrdiff_t p_ = 0;
    State state_ = State::scheme_start;
    Url url_;
    // Text collected by the current state. A state empties it before it hands over, except
    // file_host, which leaves a drive letter in it for the path.
    std::u32string buffer_;
    bool at_sign_seen_ = false;
    // True between "[" and "]", where a colon belongs to an IPv6 address and does not start the
    // port.
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
};

std::optional<ParseError> Parser::step() {
    const char32_t ch = c();
    switch (state_) {
        case State::scheme_start:
            if (is_alpha(ch)) {
                // The first character must be a letter; digits, "+", "-" and "." are accepted only
                // after it.
                buffer_.push_back(lower(ch));
                state_ = State::scheme;
            } else {
                state_ = State::no_scheme;
                --p_;
            }
            break;

        case State::scheme:
            if (is_alnum(ch) || ch == '+' || ch == '-' || ch == '.') {
                buffer_.push_back(lower(ch));
            } else if (ch == ':') {
                url_.scheme_ = ascii(buffer_);
                buffer_.clear();
                if (url_.scheme_ == "file") {
                    state_ = State::file;
                } else if (special()) {
                    state_ = State::special_authority_slashes;
                } else if (next_is('/')) {
                    state_ = State::path_or_authority;
                    // Steps over the slash after the colon, so the next state sees what follows
                    // it.
                    ++p_;
                } else {
                    // No slash after the colon, as in "mailto:a": the rest is one opaque path
                    // without segments.
                    url_.opaque_path_ = std::string();
                    state_ = State::opaque_path;
                }
            } else {
                // Not a scheme after all: start over without one.
                buffer_.clear();
                state_ = State::no_scheme;
                // `run` raises this to 0, the start of the input.
                p_ = -1;
            }
            break;

        case State::no_scheme:
            // Without a base URL, text without a scheme cannot be resolved.
            return ParseError::missing_scheme;

        case State::special_authority_slashes:
            state_ = State::special_authority_ignore_slashes;
            if (ch == '/' && next_is('/')) {
                ++p_;
            } else {
                --p_;
            }
            break;

        case State::special_authority_ignore_slashes:
            if (ch != '/' && ch != '\\') {
                state_ = State::authority;
                --p_;
            }
            break;

        case State::path_or_authority:
            if (ch == '/') {
                state_ = State::authority;
            } else {
                state_ = State::path;
                --p_;
            }
            break;

        case State::authority:
            // Whether text is user info or host is known only at the "@" or at the end of the
            // authority, so it is collected until then.
            if (ch == '@') {
                // The "@" found before was part of the user info after all, so it goes back in,
                // already encoded. As "%" is not in the set, it is not encoded twice.
                if (at_sign_seen_) buffer_.insert(0, U"%40");
                at_sign_seen_ = true;
                for (const char32_t cp : buffer_) {
                    // The first colon divides name and password and is dropped; later ones belong
                    // to the password and become "%3A".
                    if (cp == ':' && !password_token_seen_) {
                        password_token_seen_ = true;
                        continue;
                    }
                    encode(password_token_seen_ ? url_.password_ : url_.username_, cp,
                           EncodeSet::userinfo);
                }
                buffer_.clear();
            } else if (ends_host(ch)) {
                if (at_sign_seen_ && buffer_.empty()) return ParseError::host_missing;
                // No "@" followed, so the buffer was host and port. Go back to just before its
                // first character and let the host state read it again.
                p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
                buffer_.clear();
                state_ = State::host;
            } else {
                buffer_.push_back(ch);
            }
            break;

        case State::host:
            if (ch == ':' && !inside_brackets_) {
                if (buffer_.empty()) return ParseError::host_missing;
                // For a scheme that is not special the host is parsed as opaque.
                auto host = parse_host(buffer_, !special());
                if (!host) return host.error();
                url_.host_ = std::move(*host);
                buffer_.clear();
                state_ = State::port;
            } else if (ends_host(ch)) {
                --p_;
                if (special() && buffer_.empty()) return ParseError::host_missing;
                auto host = parse_host(buffer_, !special());
                if (!host) return host.error();
                url_.host_ = std::move(*host);
                buffer_.clear();
                state_ = State::path_start;
            } else {
                if (ch == '[') inside_brackets_ = true;
                if (ch == ']') inside_brackets_ = false;
                buffer_.push_back(ch);
            }
            break;

        case State::port:
            if (is_digit(ch)) {
                buffer_.push_back(ch);
            } else if (ends_host(ch)) {
                // A colon without digits is accepted and sets no port.
                if (!buffer_.empty()) {
                    unsigned long port = 0;
                    for (const char32_t d : buffer_) {
                        port = port * 10 + (d - '0');
                        // Tested after each digit, so a long row of digits cannot overflow.
                        if (port > 65535) return ParseError::port_out_of_range;
                    }
                    const auto value = static_cast<std::uint16_t>(port);
                    if (default_port(url_.scheme_) == value) {
                        url_.port_.reset();
                    } else {
                        url_.port_ = value;
                    }
                    buffer_.clear();
                }
                state_ = State::path_start;
                --p_;
            } else {
                return ParseError::port_invalid;
            }
            break;

        case State::file:
            url_.scheme_ = "file";
            // A file URL has a host from the start, if only an empty one, so `href` writes "//"
            // even for "file:/x".
            url_.host_ = Host{HostKind::empty, ""};
            if (ch == '/' || ch == '\\') {
                state_ = State::file_slash;
            } else {
                state_ = State::path;
                --p_;
            }
            break;

        case State::file_slash:
            if (ch == '/' || ch == '\\') {
                state_ = State::file_host;
            } else {
                // Only one slash was there, so no host follows: "file:/x" has the path "/x".
                state_ = State::path;
                --p_;
            }
            break;

        case State::file_host:
            if (ch == eof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
                --p_;
                if (is_windows_drive_letter(buffer_)) {
                    // "file://C:/x": the drive letter is the first path segment; the buffer
                    // carries over into the path state.
                    state_ = State::path;
                } else if (buffer_.empty()) {
                    url_.host_ = Host{HostKind::empty, ""};
                    state_ = State::path_start;
                } else {
                    // A file host follows the domain and IPv4 rules, not the opaque ones.
                    auto host = parse_host(buffer_, false);
                    if (!host) return host.error();
                    // "localhost" means this machine, as an empty host does, and is stored as
                    // such.
                    if (host->kind == HostKind::domain && host->text == "localhost") {
                        host = Host{HostKind::empty, ""};
                    }
                    url_.host_ = std::move(*host);
                    buffer_.clear();
                    state_ = State::path_start;
                }
            } else {
                buffer_.push_back(ch);
            }
            break;

        case State::path_start:
            if (special()) {
                state_ = State::path;
                // "?", "#" and the end must be seen again by the path state, which closes the
                // segment on them; a slash is simply passed.
                if (ch != '/' && ch != '\\') --p_;
            } else if (ch == '?') {
                url_.query_ = std::string();
                state_ = State::query;
            } else if (ch == '#') {
                url_.fragment_ = std::string();
                state_ = State::fragment;
            } else if (ch != eof) {
                state_ = State::path;
                if (ch != '/') --p_;
            }
            break;

        case State::path:
            return path_step();

        case State::opaque_path:
            if (ch == '?') {
                url_.query_ = std::string();
                state_ = State::query;
            } else if (ch == '#') {
                url_.fragment_ = std::string();
                state_ = State::fragment;
            } else if (ch == ' ') {
                *url_.opaque_path_ += (next_is('?') || next_is('#')) ? "%20" : " ";
            } else if (ch != eof) {
                // Only controls and non-ASCII characters are encoded here; quotes and angle
                // brackets stay.
                encode(*url_.opaque_path_, ch, EncodeSet::c0_control);
            }
            break;

        case State::query:
            // The query is encoded in one go when it is complete. Special schemes also encode the
            // apostrophe.
            if (ch == '#' || ch == eof) {
                *url_.query_ +=
                    encode(buffer_, special() ? EncodeSet::special_query : EncodeSet::query);
                buffer_.clear();
                if (ch == '#') {
                    url_.fragment_ = std::string();
                    state_ = State::fragment;
                }
            } else {
                buffer_.push_back(ch);
            }
            break;

        case State::fragment:
            if (ch != eof) encode(*url_.fragment_, ch, EncodeSet::fragment);
            break;
    }
    return std::nullopt;
}

// Collects one segment, encoding as it goes, and stores it at a slash, "?", "#" or the end. Dot
// segments are resolved here, so `path_` holds none of them.
std::optional<ParseError> Parser::path_step() {
    const char32_t ch = c();
    const bool slash = ch == '/' || (special() && ch == '\\');
    if (ch == eof || slash || ch == '?' || ch == '#') {
        // The buffer holds the segment already percent-encoded, all ASCII.
        std::string segment = ascii(buffer_);
        if (is_double_dot(segment)) {
            shorten_path();
            // Without a slash after it, ".." still names a directory, and the empty segment gives
            // the final slash: "/a/b/.." becomes "/a/".
            if (!slash) url_.path_.emplace_back();
        } else if (is_single_dot(segment)) {
            if (!slash) url_.path_.emplace_back();
        } else {
            // Only the first segment of a file URL can be a drive letter; "C|" is stored as "C:".
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(segment)) {
                segment[1] = ':';
            }
            url_.path_.push_back(std::move(segment));
        }
        buffer_.clear();
        if (ch == '?') {
            url_.query_ = std::string();
            state_ = State::query;
        }
        if (ch == '#') {
            url_.fragment_ = std::string();
            state_ = State::fragment;
        }
    } else {
        std::string encoded;
        encode(encoded, ch, EncodeSet::path);
        // Encoded text is ASCII, so each of its bytes is one code point in the buffer.
        for (const char e : encoded) buffer_.push_back(static_cast<unsigned char>(e));
    }
    return std::nullopt;
}

// ---- public interface -----------------------------------------------------------------------

std::string_view describe(ParseError e) {
    switch (e) {
        case ParseError::missing_scheme:
            return "missing-scheme-non-relative-URL";
        case ParseError::host_missing:
            return "host-missing";
        case ParseError::host_invalid_code_point:
            return "host-invalid-code-point";
        case ParseError::domain_invalid_code_point:
            return "domain-invalid-code-point";
        case ParseError::domain_to_ascii:
            return "domain-to-ASCII";
        case ParseError::ipv4_too_many_parts:
            return "IPv4-too-many-parts";
        case ParseError::ipv4_non_numeric_part:
            return "IPv4-non-numeric-part";
        case ParseError::ipv4_out_of_range_part:
            return "IPv4-out-of-range-part";
        case ParseError::ipv6_unclosed:
            return "IPv6-unclosed";
        case ParseError::ipv6_invalid_compression:
            return "IPv6-invalid-compression";
        case ParseError::ipv6_too_many_pieces:
            return "IPv6-too-many-pieces";
        case ParseError::ipv6_multiple_compression:
            return "IPv6-multiple-compression";
        case ParseError::ipv6_invalid_code_point:
            return "IPv6-invalid-code-point";
        case ParseError::ipv6_too_few_pieces:
            return "IPv6-too-few-pieces";
        case ParseError::ipv4_in_ipv6_too_many_pieces:
            return "IPv4-in-IPv6-too-many-pieces";
        case ParseError::ipv4_in_ipv6_invalid_code_point:
            return "IPv4-in-IPv6-invalid-code-point";
        case ParseError::ipv4_in_ipv6_out_of_range_part:
            return "IPv4-in-IPv6-out-of-range-part";
        case ParseError::ipv4_in_ipv6_too_few_parts:
            return "IPv4-in-IPv6-too-few-parts";
        case ParseError::port_out_of_range:
            return "port-out-of-range";
        case ParseError::port_invalid:
            return "port-invalid";
    }
    // Reached only by a value that is none of the enumerators.
    return "invalid URL";
}

// Takes the address without brackets; a zone such as "%1" at the end is refused, as "%" is no part
// of the syntax.
bool is_ipv6_address(std::string_view text) { return parse_ipv6(decode(text)).has_value(); }

std::expected<Url, ParseError> parse(std::string_view input) {
    std::u32string text = decode(input);
    // Leading and trailing C0 controls and spaces go, and tabs and newlines anywhere.
    std::size_t begin = 0, end = text.size();
    while (begin < end && text[begin] <= 0x20) ++begin;
    while (end > begin && text[end - 1] <= 0x20) --end;
    // Removal comes before parsing, so a newline even inside the scheme or host has no effect on
    // the result.
    std::u32string cleaned;
    cleaned.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') cleaned.push_back(text[i]);
    }
    return Parser(std::move(cleaned)).run();
}

std::string Url::host_text() const { return host_ ? host_->text : std::string(); }

std::string Url::pathname() const {
    // An opaque path is returned without a leading slash, unlike a path of segments.
    if (opaque_path_) return *opaque_path_;
    std::string out;
    for (const auto& segment : path_) {
        out.push_back('/');
        out += segment;
    }
    return out;
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::href() const {
    std::string out = scheme_ + ":";
    if (host_) {
        out += "//";
        // A password alone is enough for the user info: with an empty name the result is
        // ":password@".
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) {
                out.push_back(':');
                out += password_;
            }
            out.push_back('@');
        }
        out += host_->text;
        if (port_) {
            out.push_back(':');
            out += std::to_string(*port_);
        }
    }
    if (!host_ && !opaque_path_ && path_.size() > 1 && path_[0].empty()) out += "/.";
    out += pathname();
    if (query_) {
        out.push_back('?');
        out += *query_;
    }
    if (fragment_) {
        out.push_back('#');
        out += *fragment_;
    }
    return out;
}

void Url::set_username(std::string_view username) {
    // Encoded as the parser does it, so "@" or ":" in the name cannot shift the parts of `href`. A
    // "%" stays as it is and is not escaped.
    username_ = encode(decode(username), EncodeSet::userinfo);
}

}  // namespace zorl_cli::url
