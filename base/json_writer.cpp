/*
 * Builds JSON text by appending to one string, for callers that stream values and for whole
 * nlohmann trees. Each value first settles its separator from the innermost open level and from
 * whether a name was just written; containers push a level on opening and pop it on closing. Calls
 * must therefore nest properly, and inside an object a name must precede each value. Whole trees
 * are walked with an explicit stack and go through the same calls, so both ways give the same
 * layout.
 */
#include "base/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/text.hpp"

namespace zorl::base::json {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

}  // namespace

// ---------------------------------------------------------------- escaping

void append_quoted(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t next = i;
            // A genuine U+FFFD in the input also takes this branch and comes out unchanged, so it
            // need not be told apart from a decoding failure. The loop relies on the decoder
            // moving `next` past what it read.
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

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_quoted(out, text);
    return out;
}

// ---------------------------------------------------------------- writer

void Writer::line_break() {
    out_.push_back('\n');
    out_.append(levels_.size() * 2, ' ');
}

void Writer::before_value() {
    // The name has already written the comma and the indentation, so its value follows directly;
    // the flag is used up by that one value.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (!level.empty) out_.push_back(',');
    level.empty = false;
    if (style_ == Style::indented) line_break();
}

// Must be called with an object open, because the innermost level is read directly.
void Writer::key(std::string_view name) {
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
    // Pushed only after before_value(), which has to mark the enclosing level, not the new one, as
    // no longer empty.
    levels_.push_back({true, true});
}

void Writer::end_object() {
    const bool empty = levels_.back().empty;
    // Popped before the line break so that the closing brace lines up with the parent's
    // indentation; an empty object stays {} on one line.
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
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room.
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
    // null() writes its own separator, so this check has to come before before_value(); otherwise
    // an array would get a second comma.
    if (!std::isfinite(v)) {
        null();
        return;
    }
    before_value();
    // The shortest digits that read back as the same double, laid out as 2.0, 0.0005,
    // 1e20 or 1.5e-7: plain notation while the point falls within 16 digits.
    char buf[40];
    // The scientific form puts digits and exponent in known places: 12.5 arrives as 1.25e+01,
    // which gives the digits 125, exponent 1 and point 2.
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
    // from_chars accepts a minus sign but not a plus, so a leading plus is skipped.
    std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                    exp_text.data() + exp_text.size(), exponent);
    const int n = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    // Whole numbers: 1200 has the digits 12 and point 4, so two zeros are added and the text is
    // 1200.0.
    if (point >= n && point <= 16) {
        out_.append(digits).append(static_cast<std::size_t>(point - n), '0').append(".0");
    } else if (point > 0 && point <= 16) {
        // The point falls inside the digits: 125 with point 2 becomes 12.5.
        out_.append(digits, 0, static_cast<std::size_t>(point)).push_back('.');
        out_.append(digits, static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        // 5e-04 has point -3, so three zeros go between the decimal point and the digit: 0.0005.
        out_.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
    } else {
        // 1.5e-07 has point -6 and stays in scientific form, with the exponent written again
        // without padding: 1.5e-7.
        out_.push_back(digits[0]);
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
        // Points into the tree under `root`, which must stay unchanged during the walk.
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
            // Covers null itself and also binary and discarded values, which have no JSON form of
            // their own.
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
        // Advanced before emit(), so that this frame continues with the next member once a nested
        // container has been finished.
        const auto it = frame.it++;
        if (frame.value->is_object()) key(it.key());
        emit(*it);  // may grow the stack: `frame` is not used after this
    }
}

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

}  // namespace zorl::base::json
