/*
 * Writes JSON text, on one line or indented, and reads it strictly, pulling one value after
 * another from a text. The writer appends to one string and places commas and line breaks from a
 * stack of open containers. The reader moves one position through the text with a similar stack
 * and keeps the first failure, after which further reads return false. Since false can also mean
 * the end of a container, callers tell the two apart with ok(). After next_key the member's value
 * must be read or skipped before the next key is asked for.
 */
#include "base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/text.hpp"

namespace zorl::base::json {

namespace {

// U+FFFD as UTF-8. The writer puts it in place of invalid input, and the reader uses it to tell a
// real U+FFFD from a decoding failure.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Takes both letter cases; -1 marks any other character, so callers must test the sign before
// shifting the value in.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A floating-point literal; false when it does not fit a double (an underflow gives the
// nearest representable value, as strtod does).
bool parse_double(std::string_view literal, double& out) {
    // from_chars reports overflow and underflow alike as out of range, so strtod decides between
    // them: 1e400 becomes infinite and is refused, while 1e-400 becomes zero or a tiny value and
    // is accepted. The copy is there because strtod needs a terminating null, which a view into a
    // larger text does not have.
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
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ---------------------------------------------------------------- escaping

void append_quoted(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t next = i;
            // U+FFFD comes back both for an invalid sequence and for a real U+FFFD in the text.
            // Both are written as the same three bytes, so they need no telling apart here, and
            // the output stays valid UTF-8 whatever the input.
            if (decode_utf8(s, next) == 0xFFFD)
                out.append(replacement);
            else
                out.append(s.substr(i, next - i));
            i = next;
            continue;
        }
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                if (c < 0x20) {
                    out.append("\\u00");
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

// Gives null both for a missing key and for a value that is no object, so lookups can be made
// without checking the type first. The pointer leads into `value` and is good only as long as that
// member lives there.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

const std::string* text_member(const nlohmann::json& value, std::string_view key) {
    const nlohmann::json* found = member(value, key);
    return found != nullptr && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

const nlohmann::json* list_member(const nlohmann::json& value, std::string_view key) {
    const nlohmann::json* found = member(value, key);
    return found != nullptr && found->is_array() ? found : nullptr;
}

bool text_is(const nlohmann::json& value, std::string_view key, std::string_view text) {
    const std::string* found = text_member(value, key);
    return found != nullptr && *found == text;
}

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_quoted(out, text);
    return out;
}

// ---------------------------------------------------------------- writer

void Writer::line_break() {
    // The indent is two spaces per open level. The end methods pop their level first, which lines
    // the closing bracket up with the line that opened the container.
    out_.push_back('\n');
    out_.append(levels_.size() * 2, ' ');
}

void Writer::before_value() {
    // A value right after its key goes on the same line: key() has already written the comma, the
    // break and the colon. Without this early return a second comma would follow the colon.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // A value outside any container gets neither comma nor line break.
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (!level.empty) out_.push_back(',');
    level.empty = false;
    if (style_ == Style::indented) line_break();
}

void Writer::key(std::string_view name) {
    // Needs an open object, as back() on an empty stack is undefined. The comma belongs to the
    // key, and the flag set at the end tells before_value to leave it out for the value.
    Level& level = levels_.back();
    if (!level.empty) out_.push_back(',');
    level.empty = false;
    if (style_ == Style::indented) line_break();
    append_quoted(out_, name);
    out_.push_back(':');
    if (style_ == Style::indented) out_.push_back(' ');
    after_key_ = true;
}

void Writer::begin_object() {
    before_value();
    out_.push_back('{');
    levels_.push_back({true, true});
}

void Writer::end_object() {
    // The flag is read before the pop, while it still describes this container. An empty one
    // closes on the same line, as {} even in the indented style.
    const bool empty = levels_.back().empty;
    levels_.pop_back();
    if (!empty && style_ == Style::indented) line_break();
    out_.push_back('}');
}

void Writer::begin_array() {
    before_value();
    out_.push_back('[');
    levels_.push_back({false, true});
}

void Writer::end_array() {
    const bool empty = levels_.back().empty;
    levels_.pop_back();
    if (!empty && style_ == Style::indented) line_break();
    out_.push_back(']');
}

void Writer::null() {
    before_value();
    out_.append("null");
}

void Writer::boolean(bool v) {
    before_value();
    out_.append(v ? "true" : "false");
}

void Writer::signed_integer(std::int64_t v) {
    before_value();
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::unsigned_integer(std::uint64_t v) {
    before_value();
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::number(double v) {
    // JSON has no infinity or NaN. This comes ahead of before_value because null() calls it too,
    // and a second call would add a stray comma inside an array.
    if (!std::isfinite(v)) {
        null();
        return;
    }
    before_value();
    // The shortest digits that read back as the same double, laid out as 2.0, 0.0005,
    // 1e20 or 1.5e-7: plain notation while the point falls within 16 digits.
    char buf[40];
    // Scientific form gives the digits and the exponent separately, so the layout can be chosen
    // below: 12.5 comes as 1.25e+01, which makes the digits 125 and the exponent 1.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    if (s.front() == '-') {
        out_.push_back('-');
        s.remove_prefix(1);
    }
    const std::size_t e_at = s.find('e');
    std::string digits;
    for (const char c : s.substr(0, e_at))
        if (c != '.') digits.push_back(c);
    int exponent = 0;
    const std::string_view exp_text = s.substr(e_at + 1);
    // from_chars takes a minus sign but not a plus sign, so a plus is stepped over.
    std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                    exp_text.data() + exp_text.size(), exponent);
    const int n = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    // A whole number: zeros fill up to the point, and ".0" keeps it a floating-point literal when
    // read back. For 100 the digits are "1" and the point is 3, giving 100.0; 1e16 has the point
    // at 17 and falls through to the exponent form.
    if (point >= n && point <= 16) {
        out_.append(digits).append(static_cast<std::size_t>(point - n), '0').append(".0");
    } else if (point > 0 && point <= 16) {
        out_.append(digits, 0, static_cast<std::size_t>(point)).push_back('.');
        out_.append(digits, static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        out_.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
    } else {
        out_.push_back(digits[0]);
        // A lone digit gets no point, so 1e20 stays 1e20, while the digits 15 with the point at -6
        // give 1.5e-7.
        if (n > 1) out_.append(".").append(digits, 1);
        out_.append("e").append(std::to_string(point - 1));
    }
}

void Writer::string(std::string_view v) {
    before_value();
    append_quoted(out_, v);
}

template <class J>
void Writer::generic(const J& root) {
    // Iterative, so that no depth of value can exhaust the stack.
    struct Frame {
        const J* value;
        typename J::const_iterator it;
    };
    std::vector<Frame> stack;
    const auto emit = [&](const J& v) {
        switch (v.type()) {
            case nlohmann::json::value_t::object:
                begin_object();
                stack.push_back({&v, v.cbegin()});
                break;
            case nlohmann::json::value_t::array:
                begin_array();
                stack.push_back({&v, v.cbegin()});
                break;
            case nlohmann::json::value_t::string:
                string(v.template get_ref<const std::string&>());
                break;
            case nlohmann::json::value_t::boolean:
                boolean(v.template get<bool>());
                break;
            case nlohmann::json::value_t::number_integer:
                signed_integer(v.template get<std::int64_t>());
                break;
            case nlohmann::json::value_t::number_unsigned:
                unsigned_integer(v.template get<std::uint64_t>());
                break;
            case nlohmann::json::value_t::number_float:
                number(v.template get<double>());
                break;
            // Besides null itself, this takes the library's binary and discarded values, which
            // have no JSON text of their own.
            default:
                null();
        }
    };
    emit(root);
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.it == frame.value->cend()) {
            if (frame.value->is_object())
                end_object();
            else
                end_array();
            stack.pop_back();
            continue;
        }
        // The iterator moves on before the value is emitted, since a nested container may
        // reallocate the stack and leave `frame` dangling.
        const auto it = frame.it++;
        if (frame.value->is_object()) key(it.key());
        emit(*it);  // may grow the stack: `frame` is not used after this
    }
}

// Both overloads share one walk and differ in member order: json goes by sorted key, ordered_json
// by insertion.
void Writer::value(const nlohmann::json& v) { generic(v); }
void Writer::value(const nlohmann::ordered_json& v) { generic(v); }

std::string dump(const nlohmann::json& value, Style style) {
    Writer w(style);
    w.value(value);
    return w.take();
}

std::string dump(const nlohmann::ordered_json& value, Style style) {
    Writer w(style);
    w.value(value);
    return w.take();
}

// ---------------------------------------------------------------- reader

Reader::Reader(std::string_view text, std::size_t depth_limit)
    : text_(text), depth_limit_(depth_limit) {}

bool Reader::fail(std::string message) {
    // The first failure stays: later ones are mostly its consequences and would hide the cause.
    // The return value is false throughout, so callers can write `return fail(...)`.
    if (error_) return false;
    Error e;
    e.message = std::move(message);
    if (!placeless_) {
        // The place is counted from the start of the text only when something fails, so successful
        // reads pay nothing for it. Columns count bytes, not characters.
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
    // next_key stops after the closing quote and leaves the colon to whichever read comes next.
    // Clearing the flag here lets peek() and the read after it both pass through without asking
    // for a second colon.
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

// Looks at one character only, so "nul" counts as null until read_token checks the word. It does
// move past white space and a pending colon, but not into the value. `invalid` means either an
// earlier failure or a character that starts no value; ok() tells which.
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
    // Expects the position to be on the opening bracket. The limit is the number of containers
    // open at once: with 2, [[1]] is read and [[[1]]] fails at its third bracket.
    if (levels_.size() >= depth_limit_) return syntax(pos_, "recursion limit exceeded");
    ++pos_;
    levels_.push_back({object, true});
    return true;
}

// Starts just after the opening quote and ends just after the closing one. Text is appended to
// `out`, which is not cleared, and on failure the part decoded so far stays in it.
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
            // The decoder's U+FFFD may be an error or a character really present in the text;
            // comparing the bytes lets the real one through. Unlike the writer, the reader refuses
            // invalid UTF-8 rather than replacing it.
            if (decode_utf8(text_, next) == 0xFFFD && text_.substr(pos_, 3) != replacement)
                return syntax(pos_, "invalid unicode code point");
            out.append(text_.substr(pos_, next - pos_));
            pos_ = next;
            continue;
        }
        // An escape.
        ++pos_;
        if (pos_ >= text_.size()) return eof("a string");
        const char e = text_[pos_++];
        // The simple escapes continue with the outer loop; only `u` leaves the switch and goes on
        // to the hexadecimal digits.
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
        // A low surrogate is valid only as the second half of a pair, and that half is read
        // further down, so one met here stands alone.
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
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
    }
}

// Called with the position on a minus sign or a digit. Only the form is checked here; whether the
// value fits a type is left to the callers. The literal is a view into the text being read, so it
// must not outlive that text.
bool Reader::read_number(Token& t) {
    const std::size_t start = pos_;
    const auto digits = [&]() {
        if (pos_ >= text_.size()) return eof("a value");
        if (!is_digit(text_[pos_])) return syntax(pos_, "invalid number");
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        return true;
    };
    t.type = Kind::number;
    // Holds until a fraction or an exponent is seen, so 1e2 and 2.0 do not count as integers
    // although their values are whole.
    t.integer = true;
    if (text_[pos_] == '-') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '0') {
        ++pos_;
        // JSON forbids leading zeros: 0 and 0.5 pass, 01 fails at the 1.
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
        t.integer = false;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (!digits()) return false;
    }
    t.literal = text_.substr(start, pos_ - start);
    return true;
}

// Reads a whole scalar, but only the opening bracket of a container, and without pushing a level.
// Code that wants to enter a container must therefore peek and push instead; a bracket token
// serves to name the wrong type in an error.
bool Reader::read_token(Token& t) {
    if (!value_start()) return false;
    t = Token{};
    if (pos_ >= text_.size()) return eof("a value");
    const char c = text_[pos_];
    // The word is compared byte by byte so that the error points at the first wrong character.
    // What follows the word is not looked at: in "truex" the x is caught by the next structural
    // read or by finish().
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
            // Quoted with escapes, so control characters in the text cannot break up the message.
            return "string " + quote(t.text);
        case Kind::object:
            return "map";
        case Kind::array:
            return "sequence";
        default:
            return "nothing";
    }
}

bool Reader::fail_type(const Token& t, std::string_view expected) {
    return fail("invalid type: " + describe(t) + ", expected " + std::string(expected));
}

bool Reader::fail_invalid_type(std::string_view expected) {
    Token t;
    // The value is read first so that the message can name it. If it is malformed, its syntax
    // error is the one reported.
    if (!read_token(t)) return false;
    return fail_type(t, expected);
}

bool Reader::take_null() {
    // False leaves any other value unread for the caller's next read, but it also comes back after
    // a failure, so ok() has to be checked as well.
    if (peek() != Kind::null) return false;
    Token t;
    return read_token(t);
}

bool Reader::read(std::string& out, std::string_view expected) {
    Token t;
    if (!read_token(t)) return false;
    if (t.type != Kind::string) return fail_type(t, expected);
    // `out` is assigned only once the token has been read and its type checked, so a failed read
    // leaves it as it was.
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
    // Integer literals are accepted too: 3 is read as 3.0.
    if (t.type != Kind::number) return fail_type(t, expected);
    if (!parse_double(t.literal, out)) return fail("number out of range");
    return true;
}

bool Reader::read_integer_literal(const Token& t, bool& negative, std::uint64_t& magnitude,
                                  std::string_view expected) {
    if (t.type != Kind::number || !t.integer) return fail_type(t, expected);
    // Sign and magnitude are kept apart so that the full range of both signed and unsigned 64-bit
    // integers fits: -9223372036854775808 gives a magnitude of 9223372036854775808, which no
    // int64_t holds. Digits beyond 18446744073709551615 are a range error.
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
    // The place the next value goes to, inside the container on top of the stack. A container
    // gains members only while it is on top, so the pointers to those nested in it stay valid.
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
                    // Negative integers are stored signed and the others unsigned. One that fits
                    // neither falls through to double and may lose digits: 18446744073709551616 is
                    // kept as the floating-point value 2^64.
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
            if (stack.empty()) return true;
            nlohmann::json* top = stack.back();
            if (top->is_object()) {
                if (next_key(key)) {
                    slot = &(*top)[key];  // a member given twice keeps its last value
                    break;
                }
            } else if (next_element()) {
                // A null holds the place until the loop above overwrites it with the element.
                top->push_back(nullptr);
                slot = &top->back();
                break;
            }
            // No further member or element means either a closed container or a failure; only the
            // first may pop the stack. The reader's own level was already popped when it passed
            // the closing bracket.
            if (!ok()) return false;
            stack.pop_back();
        }
    }
}

bool Reader::skip() {
    // The skip is over once the depth is back at this mark: at once for a scalar, at the matching
    // bracket for a container. Skipped text must still be well-formed, but number ranges are not
    // checked, so 1e999 passes.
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
    // A peek that failed already has its error. Otherwise the value is of another kind, malformed
    // or absent, and reading it yields the fitting message.
    if (!ok()) return false;
    return fail_invalid_type(expected);
}

bool Reader::begin_array(std::string_view expected) {
    const Kind k = peek();
    if (k == Kind::array) return push(false);
    if (!ok()) return false;
    return fail_invalid_type(expected);
}

bool Reader::next_key(std::string& key) {
    if (!ok()) return false;
    // The previous member's value was neither read nor skipped. Stopping here names the caller's
    // mistake, where going on would report the colon as bad syntax.
    if (colon_pending_) return fail("the value of member was not read");
    skip_ws();
    if (pos_ >= text_.size()) return eof("an object");
    char c = text_[pos_];
    // The closing brace is accepted here without a comma before it; the check after the comma is
    // what refuses {"a":1,}.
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
        if (c == '}') return syntax(pos_, "trailing comma");
    }
    level.first = false;
    if (c != '"') return syntax(pos_, "key must be a string");
    ++pos_;
    key.clear();
    if (!read_string_body(key)) return false;
    // The key is complete but its colon is not yet read; value_start takes it when the value is
    // asked for.
    colon_pending_ = true;
    return true;
}

bool Reader::next_element() {
    if (!ok()) return false;
    skip_ws();
    if (pos_ >= text_.size()) return eof("a list");
    char c = text_[pos_];
    if (c == ']') {
        // The level goes together with its bracket, so the next call works on the enclosing
        // container.
        ++pos_;
        levels_.pop_back();
        return false;
    }
    Level& level = levels_.back();
    if (!level.first) {
        // Also catches an element the caller left unread: in [1] a second call without a read
        // finds the 1 where a comma or bracket belongs.
        if (c != ',') return syntax(pos_, "expected `,` or `]`");
        ++pos_;
        skip_ws();
        if (pos_ >= text_.size()) return eof("a list");
        if (text_[pos_] == ']') return syntax(pos_, "trailing comma");
    }
    level.first = false;
    return true;
}

bool Reader::finish() {
    // To be called after the outermost value, since the reads stop right behind it and would let
    // "1 2" pass as 1.
    if (!ok()) return false;
    skip_ws();
    if (pos_ < text_.size()) return syntax(pos_, "trailing characters");
    return true;
}

std::expected<nlohmann::json, Error> parse(std::string_view text, std::size_t depth_limit) {
    return from_text<nlohmann::json>(text, depth_limit);
}

// ---------------------------------------------------------------- descriptors

std::string expected_list(const std::string_view* texts, std::size_t count) {
    const auto ticked = [](std::string_view t) { return "`" + std::string(t) + "`"; };
    // The wording follows the count: `a`, then `a` or `b`, then one of `a`, `b`, `c`.
    if (count == 0) return "nothing";
    if (count == 1) return ticked(texts[0]);
    if (count == 2) return ticked(texts[0]) + " or " + ticked(texts[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += ", ";
        out += ticked(texts[i]);
    }
    return out;
}

std::string unknown_variant(std::string_view text, const std::string_view* texts,
                            std::size_t count) {
    if (count == 0) return "unknown variant `" + std::string(text) + "`, there are no variants";
    return "unknown variant `" + std::string(text) + "`, expected " + expected_list(texts, count);
}

namespace detail {

std::string integer_name(bool is_signed, std::size_t size) {
    // The size is in bytes: signed with 4 gives i32, unsigned with 8 gives u64.
    return (is_signed ? "i" : "u") + std::to_string(size * 8);
}

bool fail_range(Reader& r, std::string_view literal, std::string_view expected) {
    return r.fail("invalid value: integer `" + std::string(literal) + "`, expected " +
                  std::string(expected));
}

bool fail_duplicate(Reader& r, std::string_view name) {
    return r.fail("duplicate field `" + std::string(name) + "`");
}

bool fail_missing(Reader& r, std::string_view name) {
    return r.fail("missing field `" + std::string(name) + "`");
}

bool fail_length(Reader& r, std::size_t found, std::string_view expected, std::size_t min,
                 std::size_t max) {
    // A fixed length is given as one number, a range as both ends: 2 and 3 read "2 to 3 elements".
    const std::string count =
        min == max ? std::to_string(max) : std::to_string(min) + " to " + std::to_string(max);
    return r.fail("invalid length " + std::to_string(found) + ", expected " +
                  std::string(expected) + " with " + count + " elements");
}

}  // namespace detail

}  // namespace zorl::base::json
