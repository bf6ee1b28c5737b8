// Strict reading of JSON text: a pull reader that reports the first failure with the place
// where reading stopped (" at line L column C", 1-based line, column counted in bytes of that
// line), and `parse` of a whole text into a generic value. Typed records are read through
// the descriptors of base/json_record.hpp. No exception leaves this module.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorl::base::json {

// Deepest nesting of arrays and objects that a reader accepts.
inline constexpr std::size_t max_depth = 128;

struct Error {
    std::string message;     // e.g. "missing field `id`"
    std::size_t line = 0;    // 1-based; 0 when the error has no place (read from a value)
    std::size_t column = 0;  // bytes of that line up to and including the last one read

    // The message followed by " at line L column C" when the error has a place.
    std::string text() const;
    bool operator==(const Error&) const = default;
};

// One JSON text (white space around it allowed) as a value. Non-negative integers become
// unsigned numbers, negative ones signed numbers, integers beyond 64 bits and numbers with a
// fraction or an exponent floating-point numbers. A member given twice keeps its last value.
// Strings must be valid UTF-8.
std::expected<nlohmann::json, Error> parse(std::string_view text,
                                           std::size_t depth_limit = max_depth);

// ---------------------------------------------------------------- reader

enum class Kind { null, boolean, number, string, object, array, end, invalid };

// Pull reader over JSON text. Every operation reports success; the first failure is kept
// (see error()) and every later operation fails at once.
class Reader {
  public:
    explicit Reader(std::string_view text, std::size_t depth_limit = max_depth);

    bool ok() const { return !error_.has_value(); }
    const std::optional<Error>& error() const { return error_; }
    // Records `message` at the place reading stopped; returns false. The first failure wins.
    bool fail(std::string message);
    // Consumes the start of the next value and fails with "invalid type: {found}, expected
    // {expected}".
    bool fail_invalid_type(std::string_view expected);

    // The kind of the next value (white space skipped, nothing consumed).
    Kind peek();

    // Consumes a null when one comes next; true when it did.
    bool take_null();
    bool read(std::string& out, std::string_view expected = "a string");
    bool read(bool& out, std::string_view expected = "a boolean");
    bool read(double& out, std::string_view expected = "f64");
    // Integers only (no fraction or exponent), within the range of I.
    template <std::integral I>
    bool read_integer(I& out);
    bool read_any(nlohmann::json& out);
    // Reads over one well-formed value.
    bool skip();

    // Objects: begin_object, then next_key until it returns false (the closing brace read).
    bool begin_object(std::string_view expected);
    bool next_key(std::string& key);
    // Arrays: begin_array, then next_element until it returns false (the closing bracket read).
    bool begin_array(std::string_view expected);
    bool next_element();

    // Only white space may follow.
    bool finish();

    // A place to come back to, for reading an object twice.
    struct Level {
        bool object;
        bool first;
    };
    struct Mark {
        std::size_t pos;
        std::vector<Level> levels;
    };
    Mark mark() const { return {pos_, levels_}; }
    void rewind(const Mark& m) {
        pos_ = m.pos;
        levels_ = m.levels;
        colon_pending_ = false;
    }

    // Errors of this reader carry no place (the text is a rendering of an in-memory value).
    void set_placeless() { placeless_ = true; }

    // Scalar token; public for custom readers. For an object or array only the bracket is
    // consumed (type is Kind::object / Kind::array).
    struct Token {
        Kind type = Kind::invalid;
        bool integer = false;      // a number without fraction and exponent
        bool truth = false;        // for booleans
        std::string_view literal;  // the number as written
        std::string text;          // the decoded string
    };
    bool read_token(Token& t);
    // "invalid type: {found}, expected {expected}" for a token already read.
    bool fail_type(const Token& t, std::string_view expected);
    static std::string describe(const Token& t);

  private:
    bool read_integer_literal(const Token& t, bool& negative, std::uint64_t& magnitude,
                              std::string_view expected);
    bool read_string_body(std::string& out);
    bool read_number(Token& t);
    bool value_start();
    bool syntax(std::size_t at, std::string message);
    bool eof(std::string_view what);
    void skip_ws();
    bool push(bool object);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t depth_limit_;
    std::vector<Level> levels_;
    std::optional<Error> error_;
    bool placeless_ = false;
    bool colon_pending_ = false;  // a member name was read; its ':' comes before the value
};

namespace detail {
std::string integer_name(bool is_signed, std::size_t size);
bool fail_range(Reader& r, std::string_view literal, std::string_view expected);
}  // namespace detail

template <std::integral I>
bool Reader::read_integer(I& out) {
    static_assert(!std::is_same_v<I, bool>);
    const std::string expected = detail::integer_name(std::is_signed_v<I>, sizeof(I));
    Token t;
    if (!read_token(t)) return false;
    bool negative = false;
    std::uint64_t magnitude = 0;
    if (!read_integer_literal(t, negative, magnitude, expected)) return false;
    if (negative) {
        if constexpr (std::is_signed_v<I>) {
            const auto min_mag =
                static_cast<std::uint64_t>(-(std::numeric_limits<I>::min() + 1)) + 1;
            if (magnitude > min_mag) return detail::fail_range(*this, t.literal, expected);
            out = magnitude == 0 ? I{0} : static_cast<I>(-static_cast<I>(magnitude - 1) - 1);
            return true;
        } else {
            if (magnitude != 0) return detail::fail_range(*this, t.literal, expected);
            out = 0;
            return true;
        }
    }
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return detail::fail_range(*this, t.literal, expected);
    out = static_cast<I>(magnitude);
    return true;
}
}  // namespace zorl::base::json
