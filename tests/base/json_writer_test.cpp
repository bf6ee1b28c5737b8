/*
 * Pins the exact text of the JSON writer through its three ways in: dump for a whole value, quote
 * for one string, and a Writer whose text is read afterwards. Expected output is spelled out in
 * full, so a change in spacing, key order, escaping or number format fails here. The escaping test
 * also parses the output again to get its input back.
 */
#include "base/json_writer.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/json_reader.hpp"

namespace zorl::base::json {
namespace {

TEST(Json, DumpsCompactAndIndentedByteForByte) {
    auto v = parse(R"({"d":"x","a":[1,{},-2,0.25],"b":{"c":[]},"e":{"f":null}})");
    ASSERT_TRUE(v);
    EXPECT_EQ(dump(*v), R"({"a":[1,{},-2,0.25],"b":{"c":[]},"d":"x","e":{"f":null}})");
    EXPECT_EQ(dump(*v, Style::indented),
              "{\n"
              "  \"a\": [\n"
              "    1,\n"
              "    {},\n"
              "    -2,\n"
              "    0.25\n"
              "  ],\n"
              "  \"b\": {\n"
              "    \"c\": []\n"
              "  },\n"
              "  \"d\": \"x\",\n"
              "  \"e\": {\n"
              "    \"f\": null\n"
              "  }\n"
              "}");
    EXPECT_EQ(dump(nlohmann::json::object(), Style::indented), "{}");
    EXPECT_EQ(dump(nlohmann::json("s"), Style::indented), "\"s\"");
    // The plain value above came out sorted by key because its object type sorts; this type keeps
    // insertion order, so z before a shows that dump itself does not reorder.
    nlohmann::ordered_json ordered;
    ordered["z"] = 1;
    ordered["a"] = 2;
    EXPECT_EQ(dump(ordered), R"({"z":1,"a":2})");
}

TEST(Json, EscapesOnlyQuotesBackslashesAndControlCharacters) {
    const std::string in = "\"\\/\b\f\n\r\t\x01\x1f\x7f中文 ~";
    const std::string out = R"("\"\\/\b\f\n\r\t\u0001\u001f)"
                            "\x7f中文 ~\"";
    EXPECT_EQ(quote(in), out);
    EXPECT_EQ(dump(nlohmann::json(in)), out);
    auto back = parse(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get<std::string>(), in);
    // The explicit length keeps the inner NUL in the string; without it the string would end after
    // a.
    EXPECT_EQ(quote(std::string("a\0b", 3)), R"("a\u0000b")");
}

TEST(Json, InvalidUtf8IsWrittenAsReplacementCharacters) {
    // The literal is split because b is a hex digit and would otherwise join the \xFF escape. The
    // cut-off pair E4 BB gives one replacement character, not two.
    EXPECT_EQ(quote("a\xFF"
                    "b\xE4\xBB"),
              "\"a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\"");
    nlohmann::json v;
    // ED A0 80 is an encoded surrogate, which UTF-8 forbids; here each of its three bytes is
    // replaced separately.
    v["k\xC0"] = "\xED\xA0\x80";
    EXPECT_EQ(dump(v), "{\"k\xEF\xBF\xBD\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}");
    Writer w;
    w.string("x\x80");
    EXPECT_EQ(w.text(), "\"x\xEF\xBF\xBD\"");
}

TEST(Json, NumbersAreWrittenAsIntegersOrWithAFraction) {
    nlohmann::json v = nlohmann::json::array({std::uint64_t{18446744073709551615u},
                                              std::int64_t{-9223372036854775807 - 1}, 2.0, 0.1,
                                              1e300, std::numeric_limits<double>::quiet_NaN()});
    EXPECT_EQ(dump(v), "[18446744073709551615,-9223372036854775808,2.0,0.1,1e300,null]");
}

}  // namespace
}  // namespace zorl::base::json
