// Writing JSON text: a streaming writer in one of two styles, `dump` of generic values
// (object members in the value's order) and string quoting. Typed records are written
// through the descriptors of base/json_record.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorl::base::json {

enum class Style {
    compact,   // no white space at all
    indented,  // a line break and two blanks per level, ": " after names, no final line break
};

// The value as JSON text, object members in the value's order (sorted for nlohmann::json).
// Invalid UTF-8 in strings is written as U+FFFD; a non-finite number as null.
std::string dump(const nlohmann::json& value, Style style = Style::compact);
std::string dump(const nlohmann::ordered_json& value, Style style = Style::compact);

// The text as a JSON string literal: only '"', '\\' and U+0000..U+001F are escaped
// (\b \f \n \r \t, others as \u00xx), invalid UTF-8 becomes U+FFFD.
std::string quote(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

// ---------------------------------------------------------------- writer

// Streaming writer of JSON text in one of the two styles.
class Writer {
  public:
    explicit Writer(Style style = Style::compact) : style_(style) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);

    void null();
    void boolean(bool v);
    void signed_integer(std::int64_t v);
    void unsigned_integer(std::uint64_t v);
    void number(double v);
    void string(std::string_view v);
    void value(const nlohmann::json& v);
    void value(const nlohmann::ordered_json& v);

    // key(name) followed by the described value (json::write; defined in base/json_record.hpp).
    template <class T>
    void field(std::string_view name, const T& v);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    template <class J>
    void generic(const J& v);
    void before_value();
    void line_break();

    struct Level {
        bool object;
        bool empty;
    };
    Style style_;
    std::string out_;
    std::vector<Level> levels_;
    bool after_key_ = false;
};
}  // namespace zorl::base::json
