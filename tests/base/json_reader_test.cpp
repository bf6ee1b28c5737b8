/*
 * Pins down the JSON parser and the pull Reader beneath hand-written readers. Tables feed text to
 * parse and compare either the dumped value or the exact error with its line and column. Further
 * tests probe the nesting limit on both sides and walk a Reader through a document call by call. A
 * Reader is stateful: containers are opened, stepped through with next_key or next_element, and
 * closed by the call that returns false.
 */
#include "base/json_reader.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/json_writer.hpp"

namespace zorl::base::json {
namespace {

// Builds arrays inside one another, so nested(3) is "[[[]]]"; the result is well-formed and its
// depth is the one thing under test.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The number cases sit at the edges of the types: 18446744073709551615 still fits an unsigned
// 64-bit integer, while one more turns into the floating point 1.8446744073709552e19. A tiny value
// such as 1e-400 becomes 0.0 instead of failing. Floating point output keeps a ".0" or an
// exponent, so it reads back as floating point.
TEST(Json, ParsesValuesAndDumpsThemSorted) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {R"({"b":1,"a":[true,false,null,"x"],"B":{}})",
         R"({"B":{},"a":[true,false,null,"x"],"b":1})"},
        {" \t\r\n 42 \n", "42"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551616", "1.8446744073709552e19"},
        {"1e16", "1e16"},
        {"1e15", "1000000000000000.0"},
        {"123.456e1", "1234.56"},
        {"-1e-5", "-0.00001"},
        {"1.5e-7", "1.5e-7"},
        {"0.0", "0.0"},
        {"2.0", "2.0"},
        {"1e2", "100.0"},
        {"-0.5E-3", "-0.0005"},
        {"1e-400", "0.0"},
        {R"({"a":1,"a":[2]})", R"({"a":[2]})"},  // last value wins
        {R"("\u4e2d\ud83d\ude00\/\"\\")", "\"中😀/\\\"\\\\\""},
        {"\"\xEF\xBF\xBD\"", "\"\xEF\xBF\xBD\""},  // a real U+FFFD is fine
        {"[]", "[]"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.in);
        ASSERT_TRUE(v) << c.in << ": " << v.error().text();
        EXPECT_EQ(dump(*v), c.out) << c.in;
    }
    auto v = parse("[5,-5,2.5]");
    ASSERT_TRUE(v);
    EXPECT_TRUE((*v)[0].is_number_unsigned());
    // is_number_integer is true for unsigned values too, so the second half is needed to show that
    // -5 is stored as signed.
    EXPECT_TRUE((*v)[1].is_number_integer() && !(*v)[1].is_number_unsigned());
    EXPECT_TRUE((*v)[2].is_number_float());
}

TEST(Json, SyntaxErrorsNameThePlaceWhereReadingStopped) {
    struct Case {
        std::string in;
        std::string error;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {R"({"a)", "EOF while parsing a string at line 1 column 3"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1]x", "trailing characters at line 1 column 4"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {R"("a\qb")", "invalid escape at line 1 column 4"},
        {R"("\u12G4")", "invalid escape at line 1 column 6"},
        {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 8"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 7"},
        {"\"a\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e999", "number out of range at line 1 column 5"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"{\n  \"a\": tx\n}", "invalid literal at line 2 column 9"},
        {"[x]", "expected value at line 1 column 2"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // no byte-order mark
    };
    for (const auto& c : cases) {
        auto v = parse(c.in);
        ASSERT_FALSE(v) << c.in;
        EXPECT_EQ(v.error().text(), c.error) << c.in;
    }
}

TEST(Json, NestingDeeperThanTheLimitIsRefusedWithoutRecursion) {
    // The default limit is 128 levels. With 129 the error falls on the 129th opening bracket,
    // before a closing one has been seen.
    EXPECT_TRUE(parse(nested(128)));
    auto deep = parse(nested(129));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 129");
    // Far beyond any stack: a plain refusal.
    EXPECT_FALSE(parse(nested(1'000'000)));
    EXPECT_FALSE(parse(std::string(1'000'000, '[')));
    EXPECT_FALSE(parse(nested(5), 4));
    // Exactly four levels: two objects, the array and the empty object in it.
    EXPECT_TRUE(parse(R"({"a":{"b":[{}]}})", 4));
}

TEST(JsonReader, PullReadingForHandWrittenReaders) {
    Reader r(R"( {"a": [1, "x"], "b": true} )");
    std::string key;
    ASSERT_TRUE(r.begin_object("map"));
    ASSERT_TRUE(r.next_key(key));
    EXPECT_EQ(key, "a");
    // Peeking does not consume the value; begin_array still finds the bracket afterwards.
    EXPECT_EQ(r.peek(), Kind::array);
    ASSERT_TRUE(r.begin_array("list"));
    ASSERT_TRUE(r.next_element());
    std::int32_t i = 0;
    ASSERT_TRUE(r.read_integer(i));
    EXPECT_EQ(i, 1);
    ASSERT_TRUE(r.next_element());
    std::string s;
    ASSERT_TRUE(r.read(s));
    EXPECT_EQ(s, "x");
    // The false return also steps past the closing bracket, so the same Reader goes straight on
    // with the next key of the outer object.
    EXPECT_FALSE(r.next_element());
    ASSERT_TRUE(r.next_key(key));
    EXPECT_EQ(key, "b");
    bool b = false;
    ASSERT_TRUE(r.read(b));
    EXPECT_TRUE(b);
    EXPECT_FALSE(r.next_key(key));
    // next_key returns false at the end of an object as well as on failure, and ok tells the two
    // apart.
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.finish());

    // The first failure is kept; later calls fail at once.
    Reader f(R"([300, 1])");
    ASSERT_TRUE(f.begin_array("list"));
    ASSERT_TRUE(f.next_element());
    std::uint8_t small = 0;
    // 300 is above 255, the largest std::uint8_t. The place is column 4, just after the last
    // digit.
    EXPECT_FALSE(f.read_integer(small));
    EXPECT_FALSE(f.next_element());
    EXPECT_FALSE(f.finish());
    EXPECT_EQ(f.error()->text(), "invalid value: integer `300`, expected u8 at line 1 column 4");

    Reader n(R"([-128, -129])");
    std::int8_t tiny = 0;
    // -128 is the lowest std::int8_t and must pass; -129 is the first value below the range.
    ASSERT_TRUE(n.begin_array("list") && n.next_element() && n.read_integer(tiny));
    EXPECT_EQ(tiny, -128);
    ASSERT_TRUE(n.next_element());
    EXPECT_FALSE(n.read_integer(tiny));
    EXPECT_EQ(n.error()->message, "invalid value: integer `-129`, expected i8");
}

}  // namespace
}  // namespace zorl::base::json
