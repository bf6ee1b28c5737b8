/*
 * A pull parser that walks JSON text once, from front to back, checking syntax as it goes. Callers
 * open a container, loop on the next key or element, and read or skip one value each time, while a
 * stack of levels records which containers are open and whether a comma is due. The colon after a
 * key is left for the following value read to consume. The first error is kept and makes later
 * calls return false, so a caller may test the outcome once after a run of reads. Building a JSON
 * tree and skipping a value rest on these same steps, with loops instead of recursion.
 */
#include "base/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/json_writer.hpp"
#include "base/text.hpp"

namespace zorl::base::json {

namespace {

// The UTF-8 bytes of U+FFFD, needed to tell a replacement character really present in the text
// from a decoding that failed.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A floating-point literal; false when it does not fit a double (an underflow gives the
// nearest representable value, as strtod does).
bool parse_double(std::string_view literal, double& out) {
    // The result counts only if the whole literal was consumed. A value out of range goes on to
    // strtod, which needs the terminated copy: 1e400 becomes infinite and is refused, while 1e-400
    // comes back as zero and is accepted.
    const auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), out);
    if (ec == std::errc() && ptr == literal.data() + literal.size()) return true;
    const std::string copy(literal);
    const double d = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(d)) return false;
    out = d;
    return true;
}

}  // namespace

std::string Error::text() const {
    // Lines are counted from 1, so 0 marks an error without a place.
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ---------------------------------------------------------------- reader

Reader::Reader(std::string_view text, std::size_t depth_limit)
    : text_(text), depth_limit_(depth_limit) {}

bool Reader::fail(std::string message) {
    // The first error wins; whatever fails while callers unwind cannot replace it. The result is
    // false on both paths, so callers can return this call directly.
    if (error_) return false;
    Error e;
    e.message = std::move(message);
    if (!placeless_) {
        std::size_t line = 1, line_start = 0;
        const std::size_t end = std::min(pos_, text_.size());
        for (std::size_t i = 0; i < end; ++i) {
            if (text_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        e.line = line;
        e.column = end - line_start;
    }
    error_ = std::move(e);
    return false;
}

bool Reader::syntax(std::size_t at, std::string message) {
    // Stepping past the offending byte makes it count, which gives a column starting from 1.
    pos_ = std::min(at + 1, text_.size());
    return fail(std::move(message));
}

bool Reader::eof(std::string_view what) {
    pos_ = text_.size();
    return fail("EOF while parsing " + std::string(what));
}

void Reader::skip_ws() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++pos_;
    }
}

bool Reader::value_start() {
    if (!ok()) return false;
    // The flag is cleared before the colon is consumed, so peek() followed by a read asks for the
    // colon once. Both may run this in turn: the second call finds only the value's first
    // character.
    if (colon_pending_) {
        colon_pending_ = false;
        skip_ws();
        if (pos_ >= text_.size()) return eof("an object");
        if (text_[pos_] != ':') return syntax(pos_, "expected `:`");
        ++pos_;
    }
    skip_ws();
    return true;
}

// Judges by the first character alone, so "txt" counts as boolean here and fails when read. An
// unknown character or the end of the text sets no error; the read that follows reports it.
// Kind::invalid is also the answer once the reader has failed.
Kind Reader::peek() {
    if (!value_start()) return Kind::invalid;
    if (pos_ >= text_.size()) return Kind::end;
    switch (text_[pos_]) {
        case '{':
            return Kind::object;
        case '[':
            return Kind::array;
        case '"':
            return Kind::string;
        case 't':
        case 'f':
            return Kind::boolean;
        case 'n':
            return Kind::null;
        default:
            return text_[pos_] == '-' || is_digit(text_[pos_]) ? Kind::number : Kind::invalid;
    }
}

bool Reader::push(bool object) {
    // Tested before the level is added, so a limit of 2 allows two open containers and refuses the
    // third, with the error placed at its bracket.
    if (levels_.size() >= depth_limit_) return syntax(pos_, "recursion limit exceeded");
    ++pos_;
    levels_.push_back({object, true});
    return true;
}

// Starts just after the opening quote and ends just after the closing one. It appends to out, so
// callers pass an empty string, and a failure leaves the part read so far in it.
bool Reader::read_string_body(std::string& out) {
    for (;;) {
        // A run of plain ASCII characters at once.
        std::size_t run = pos_;
        while (run < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[run]);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
            ++run;
        }
        out.append(text_.substr(pos_, run - pos_));
        pos_ = run;
        if (pos_ >= text_.size()) return eof("a string");
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (c < 0x20)
            return syntax(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
        if (c >= 0x80) {
            std::size_t next = pos_;
            // A decoded U+FFFD is an error unless the text holds that very character, which is
            // valid input.
            if (decode_utf8(text_, next) == 0xFFFD && text_.substr(pos_, 3) != replacement)
                return syntax(pos_, "invalid unicode code point");
            out.append(text_.substr(pos_, next - pos_));
            pos_ = next;
            continue;
        }
        // An escape.
        ++pos_;
        if (pos_ >= text_.size()) return eof("a string");
        // The position is now past the escape letter, hence the pos_ - 1 when an unknown one is
        // reported.
        const char e = text_[pos_++];
        switch (e) {
            case '"':
                out.push_back('"');
                continue;
            case '\\':
                out.push_back('\\');
                continue;
            case '/':
                out.push_back('/');
                continue;
            case 'b':
                out.push_back('\b');
                continue;
            case 'f':
                out.push_back('\f');
                continue;
            case 'n':
                out.push_back('\n');
                continue;
            case 'r':
                out.push_back('\r');
                continue;
            case 't':
                out.push_back('\t');
                continue;
            case 'u':
                break;
            default:
                return syntax(pos_ - 1, "invalid escape");
        }
        // Exactly four hex digits, each shifting the earlier ones up by four bits: 00e9 gives 0,
        // 0, 0xE, then 0xE9.
        const auto hex4 = [&](char32_t& cp) {
            cp = 0;
            for (int i = 0; i < 4; ++i) {
                if (pos_ >= text_.size()) return eof("a string");
                const int h = hex_value(text_[pos_]);
                if (h < 0) return syntax(pos_, "invalid escape");
                cp = (cp << 4) | static_cast<char32_t>(h);
                ++pos_;
            }
            return true;
        };
        char32_t cp = 0;
        if (!hex4(cp)) return false;
        // A trailing surrogate is legal only as the second half of a pair, and the branch below
        // consumes those itself, so one met here stands alone.
        if (cp >= 0xDC00 && cp <= 0xDFFF)
            return syntax(pos_ - 1, "lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            for (const char expected : {'\\', 'u'}) {
                if (pos_ >= text_.size()) return eof("a string");
                if (text_[pos_] != expected)
                    return syntax(pos_, "lone leading surrogate in hex escape");
                ++pos_;
            }
            char32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF)
                return syntax(pos_ - 1, "lone leading surrogate in hex escape");
            // Each half carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
    }
}

// Checks the grammar and marks the extent of the number without converting it, so range errors are
// left to whoever uses the literal. The caller has made sure that pos_ is on a minus sign or a
// digit.
bool Reader::read_number(Token& t) {
    const std::size_t start = pos_;
    // At least one digit is required wherever this is called, which rejects "-", "1." and "1e+".
    const auto digits = [&]() {
        if (pos_ >= text_.size()) return eof("a value");
        if (!is_digit(text_[pos_])) return syntax(pos_, "invalid number");
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        return true;
    };
    t.type = Kind::number;
    t.integer = true;
    if (text_[pos_] == '-') ++pos_;
    // A leading zero must stand alone before the fraction or exponent: "0" and "0.5" pass, "01"
    // fails at the 1.
    if (pos_ < text_.size() && text_[pos_] == '0') {
        ++pos_;
        if (pos_ < text_.size() && is_digit(text_[pos_])) return syntax(pos_, "invalid number");
    } else if (!digits()) {
        return false;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        t.integer = false;
        if (!digits()) return false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        // An exponent makes the number floating point even when its value is whole, so 1e2 is
        // refused where an integer is expected.
        t.integer = false;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (!digits()) return false;
    }
    t.literal = text_.substr(start, pos_ - start);
    return true;
}

// For an object or array only the opening bracket is consumed and no level is added. Code that
// wants the contents must go through push() instead; here a container token serves to describe a
// type mismatch.
bool Reader::read_token(Token& t) {
    if (!value_start()) return false;
    // The string case appends to t.text and the false case leaves t.truth alone, so both depend on
    // this reset.
    t = Token{};
    if (pos_ >= text_.size()) return eof("a value");
    const char c = text_[pos_];
    // Compares byte by byte to place the error on the first wrong one. What follows the word is
    // not examined: the x of "nullx" is rejected by the next separator check or by finish().
    const auto literal = [&](std::string_view word) {
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (pos_ + i >= text_.size()) return eof("a value");
            if (text_[pos_ + i] != word[i]) return syntax(pos_ + i, "invalid literal");
        }
        pos_ += word.size();
        return true;
    };
    switch (c) {
        case '{':
            ++pos_;
            t.type = Kind::object;
            return true;
        case '[':
            ++pos_;
            t.type = Kind::array;
            return true;
        case '"':
            ++pos_;
            t.type = Kind::string;
            return read_string_body(t.text);
        case 't':
            t.type = Kind::boolean;
            t.truth = true;
            return literal("true");
        case 'f':
            t.type = Kind::boolean;
            return literal("false");
        case 'n':
            t.type = Kind::null;
            return literal("null");
        default:
            if (c == '-' || is_digit(c)) return read_number(t);
            return syntax(pos_, "expected value");
    }
}

std::string Reader::describe(const Token& t) {
    switch (t.type) {
        case Kind::null:
            return "null";
        case Kind::boolean:
            return t.truth ? "boolean `true`" : "boolean `false`";
        case Kind::number:
            return (t.integer ? "integer `" : "floating point `") + std::string(t.literal) + "`";
        case Kind::string:
            return "string " + quote(t.text);
        case Kind::object:
            return "map";
        case Kind::array:
            return "sequence";
        default:
            return "nothing";
    }
}

// The token has already been consumed, so the reported place is its last character, or the opening
// bracket of a container.
bool Reader::fail_type(const Token& t, std::string_view expected) {
    return fail("invalid type: " + describe(t) + ", expected " + std::string(expected));
}

bool Reader::fail_invalid_type(std::string_view expected) {
    Token t;
    // A malformed value reports its own syntax error in preference to the type mismatch.
    if (!read_token(t)) return false;
    return fail_type(t, expected);
}

bool Reader::take_null() {
    // False means either that another value is waiting, still unread, or that the reader has
    // failed; ok() tells them apart. A colon consumed by peek() is not asked for again.
    if (peek() != Kind::null) return false;
    Token t;
    return read_token(t);
}

bool Reader::read(std::string& out, std::string_view expected) {
    Token t;
    if (!read_token(t)) return false;
    if (t.type != Kind::string) return fail_type(t, expected);
    out = std::move(t.text);
    return true;
}

bool Reader::read(bool& out, std::string_view expected) {
    Token t;
    if (!read_token(t)) return false;
    if (t.type != Kind::boolean) return fail_type(t, expected);
    out = t.truth;
    return true;
}

bool Reader::read(double& out, std::string_view expected) {
    Token t;
    if (!read_token(t)) return false;
    // Integer literals are accepted as well, so 3 reads as 3.0.
    if (t.type != Kind::number) return fail_type(t, expected);
    if (!parse_double(t.literal, out)) return fail("number out of range");
    return true;
}

// Splits the literal into sign and magnitude: -5 gives true and 5. Only the 64-bit limit of the
// magnitude is checked here, so 18446744073709551616 fails, while a narrower or signed target
// needs its own check by the caller.
bool Reader::read_integer_literal(const Token& t, bool& negative, std::uint64_t& magnitude,
                                  std::string_view expected) {
    if (t.type != Kind::number || !t.integer) return fail_type(t, expected);
    negative = t.literal.front() == '-';
    const std::string_view digits = t.literal.substr(negative ? 1 : 0);
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc() || ptr != digits.data() + digits.size())
        return detail::fail_range(*this, t.literal, expected);
    return true;
}

bool Reader::read_any(nlohmann::json& out) {
    // Iterative, with the containers being filled on a stack of their own.
    std::vector<nlohmann::json*> stack;
    std::string key;
    // The slot is where the next value goes. Pointers on the stack stay valid because only the
    // innermost container grows; an array that reallocates moves just its finished elements, none
    // of which is still on the stack.
    nlohmann::json* slot = &out;
    for (;;) {
        const Kind k = peek();
        if (k == Kind::object) {
            if (!push(true)) return false;
            *slot = nlohmann::json::object();
            stack.push_back(slot);
        } else if (k == Kind::array) {
            if (!push(false)) return false;
            *slot = nlohmann::json::array();
            stack.push_back(slot);
        } else {
            // Kind::invalid and Kind::end also come this way, so that read_token() reports the
            // error.
            Token t;
            if (!read_token(t)) return false;
            switch (t.type) {
                case Kind::null:
                    *slot = nullptr;
                    break;
                case Kind::boolean:
                    *slot = t.truth;
                    break;
                case Kind::string:
                    *slot = std::move(t.text);
                    break;
                default: {
                    const char* first = t.literal.data();
                    const char* last = first + t.literal.size();
                    // Negative integers are tried as signed and the others as unsigned 64-bit
                    // values, keeping them exact. One that does not fit, such as
                    // 18446744073709551616, falls through to the double below and may lose
                    // precision.
                    if (t.integer && t.literal.front() == '-') {
                        std::int64_t v = 0;
                        const auto r = std::from_chars(first, last, v);
                        if (r.ec == std::errc() && r.ptr == last) {
                            *slot = v;
                            break;
                        }
                    } else if (t.integer) {
                        std::uint64_t v = 0;
                        const auto r = std::from_chars(first, last, v);
                        if (r.ec == std::errc() && r.ptr == last) {
                            *slot = v;
                            break;
                        }
                    }
                    double d = 0;
                    if (!parse_double(t.literal, d)) return fail("number out of range");
                    *slot = d;
                }
            }
        }
        // Find the place of the next value, closing finished containers.
        for (;;) {
            // Empty once the outermost value is complete, which for a plain scalar is straight
            // away.
            if (stack.empty()) return true;
            nlohmann::json* top = stack.back();
            if (top->is_object()) {
                if (next_key(key)) {
                    slot = &(*top)[key];  // a member given twice keeps its last value
                    break;
                }
            } else if (next_element()) {
                // The null is a placeholder that gives the slot an element to point at; the next
                // round overwrites it.
                top->push_back(nullptr);
                slot = &top->back();
                break;
            }
            // A false from next_key() or next_element() means either a closed container or an
            // error. Only after a close may the stack be popped, which keeps it in step with
            // levels_, and the loop then asks the parent for its next value.
            if (!ok()) return false;
            stack.pop_back();
        }
    }
}

bool Reader::skip() {
    // The value is finished when the depth returns to this. With base 1, skipping [1,[2]] goes to
    // 2, then 3, and back to 1. Syntax and the depth limit are still checked, but numbers are not
    // converted, so 1e999 can be skipped.
    const std::size_t base = levels_.size();
    std::string key;
    for (;;) {
        const Kind k = peek();
        if (k == Kind::object || k == Kind::array) {
            if (!push(k == Kind::object)) return false;
        } else {
            Token t;
            if (!read_token(t)) return false;
        }
        for (;;) {
            if (levels_.size() == base) return true;
            const bool more = levels_.back().object ? next_key(key) : next_element();
            if (!ok()) return false;
            if (more) break;
        }
    }
}

bool Reader::begin_object(std::string_view expected) {
    const Kind k = peek();
    if (k == Kind::object) return push(true);
    if (!ok()) return false;
    // Consumes the unexpected value to name it in the message; at the end of the text this becomes
    // an EOF error.
    return fail_invalid_type(expected);
}

bool Reader::begin_array(std::string_view expected) {
    const Kind k = peek();
    if (k == Kind::array) return push(false);
    if (!ok()) return false;
    return fail_invalid_type(expected);
}

// Needs an object as the innermost open level. False with ok() still true means that the object
// was closed and its level removed, so a caller must not ask again for the same object.
bool Reader::next_key(std::string& key) {
    if (!ok()) return false;
    // Each member's value has to be read or skipped before the next key is requested; otherwise
    // the pending colon would be taken for a separator.
    if (colon_pending_) return fail("the value of member was not read");
    skip_ws();
    if (pos_ >= text_.size()) return eof("an object");
    char c = text_[pos_];
    if (c == '}') {
        ++pos_;
        levels_.pop_back();
        return false;
    }
    Level& level = levels_.back();
    if (!level.first) {
        if (c != ',') return syntax(pos_, "expected `,` or `}`");
        ++pos_;
        skip_ws();
        if (pos_ >= text_.size()) return eof("an object");
        c = text_[pos_];
        // The closing brace was accepted above, before any comma, so one found here comes after a
        // comma, as in {"a":1,}.
        if (c == '}') return syntax(pos_, "trailing comma");
    }
    level.first = false;
    if (c != '"') return syntax(pos_, "key must be a string");
    ++pos_;
    key.clear();
    if (!read_string_body(key)) return false;
    colon_pending_ = true;
    return true;
}

// Follows the same protocol as next_key() but stops in front of the element without checking that
// a value is there. In [,1] this returns true, and reading the element then fails with "expected
// value".
bool Reader::next_element() {
    if (!ok()) return false;
    skip_ws();
    if (pos_ >= text_.size()) return eof("a list");
    char c = text_[pos_];
    if (c == ']') {
        ++pos_;
        levels_.pop_back();
        return false;
    }
    Level& level = levels_.back();
    if (!level.first) {
        if (c != ',') return syntax(pos_, "expected `,` or `]`");
        ++pos_;
        skip_ws();
        if (pos_ >= text_.size()) return eof("a list");
        if (text_[pos_] == ']') return syntax(pos_, "trailing comma");
    }
    level.first = false;
    return true;
}

// Called after the outermost value; only whitespace may remain, so "1 2" fails at the 2.
bool Reader::finish() {
    if (!ok()) return false;
    skip_ws();
    if (pos_ < text_.size()) return syntax(pos_, "trailing characters");
    return true;
}

std::expected<nlohmann::json, Error> parse(std::string_view text, std::size_t depth_limit) {
    Reader r(text, depth_limit);
    nlohmann::json value;
    if (r.read_any(value) && r.finish()) return value;
    // The error is present here because read_any() and finish() return false only with one
    // recorded. A partly built value is discarded.
    return std::unexpected(*r.error());
}

namespace detail {

std::string integer_name(bool is_signed, std::size_t size) {
    // The size is in bytes: signed with size 4 gives "i32".
    return (is_signed ? "i" : "u") + std::to_string(size * 8);
}

bool fail_range(Reader& r, std::string_view literal, std::string_view expected) {
    // Quotes the literal as written in the text, since a number that did not fit has no converted
    // value to print.
    return r.fail("invalid value: integer `" + std::string(literal) + "`, expected " +
                  std::string(expected));
}

}  // namespace detail

}  // namespace zorl::base::json
