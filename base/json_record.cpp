/*
 * Words the errors of the record, enum and union readers in code that does not depend on the type
 * being read. The detail functions hand their text to Reader::fail and return its false, so a
 * reader can return the call directly.
 */
#include "base/json_record.hpp"

#include <string>

namespace zorl::base::json {

// ---------------------------------------------------------------- descriptors

std::string expected_list(const std::string_view* texts, std::size_t count) {
    const auto ticked = [](std::string_view t) { return "`" + std::string(t) + "`"; };
    // Returns before `texts` is touched, so the pointer may be null when there are no entries.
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
    // Handled apart, since expected_list would make this end in "expected nothing".
    if (count == 0) return "unknown variant `" + std::string(text) + "`, there are no variants";
    return "unknown variant `" + std::string(text) + "`, expected " + expected_list(texts, count);
}

namespace detail {

bool fail_duplicate(Reader& r, std::string_view name) {
    return r.fail("duplicate field `" + std::string(name) + "`");
}

bool fail_missing(Reader& r, std::string_view name) {
    return r.fail("missing field `" + std::string(name) + "`");
}

bool fail_length(Reader& r, std::size_t found, std::string_view expected, std::size_t min,
                 std::size_t max) {
    // Three fields with only the last defaulted give min 2 and max 3, so "2 to 3"; with none
    // defaulted, just "3".
    const std::string count =
        min == max ? std::to_string(max) : std::to_string(min) + " to " + std::to_string(max);
    return r.fail("invalid length " + std::to_string(found) + ", expected " +
                  std::string(expected) + " with " + count + " elements");
}

}  // namespace detail

}  // namespace zorl::base::json
