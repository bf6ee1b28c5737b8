/*
 * Checks the mapping between JSON text and C++ types that is declared through json_record,
 * json_enum and json_tagged functions or through a json_read and json_write pair. The jsontest
 * namespace holds sample types with their declarations; the tests then run from_text, from_value
 * and to_text on them. Reading is checked for values and for the exact error text with its place,
 * writing for member order and layout. The declarations decide the results: their field order is
 * the output order, and their names appear in the expected errors, so a change there changes the
 * expected strings below.
 */
#include "base/json_record.hpp"

#include <gtest/gtest.h>

namespace jsontest {

namespace json = zorl::base::json;

enum class Color { red, green, blue, black };

// The unnamed Tag parameter carries nothing but the type, so overloads for different types can
// share one name. Being a template over a jsontest type, it also lets argument-dependent lookup
// find this function from another namespace. The order of the pairs is the order in which an error
// lists the names.
inline auto json_enum(json::Tag<Color>) {
    return json::enumeration(std::pair{Color::red, "red"}, std::pair{Color::green, "green"},
                             std::pair{Color::blue, "blue"}, std::pair{Color::black, "black"});
}

enum class Mode { fast, slow };

// with_object_form makes the reader accept {"slow":null} as well as "slow". Color goes without it,
// so the tests can show that the object is refused there.
inline auto json_enum(json::Tag<Mode>) {
    return json::enumeration(std::pair{Mode::fast, "fast"}, std::pair{Mode::slow, "slow"})
        .with_object_form();
}

// One member for each basic kind of field: text, unsigned and signed 64-bit integers, an optional,
// two enumerations and a list. The defaulted comparison lets tests compare whole values.
struct Sample {
    std::string id;
    std::uint64_t count = 0;
    std::int64_t delta = 0;
    std::optional<std::string> note;
    Color color = Color::red;
    Mode mode = Mode::fast;
    std::vector<std::uint32_t> ports;
    bool operator==(const Sample&) const = default;
};

// In the input, id, count, delta and color are required. The optional note may be absent, and mode
// and ports have defaults. The default for an absent mode is slow while the member initializer
// says fast, so a test can tell which of the two was applied.
inline auto json_record(json::Tag<Sample>) {
    return json::record<Sample>(
        "struct Sample", json::field("id", &Sample::id), json::field("count", &Sample::count),
        json::field("delta", &Sample::delta), json::field("note", &Sample::note),
        json::field("color", &Sample::color),
        json::field("mode", &Sample::mode).or_default(Mode::slow),
        json::field("ports", &Sample::ports).or_default());
}

// A record also readable from an array of its values.
struct Pair {
    std::uint32_t pid = 0;
    std::optional<std::string> since;
    bool flag = false;
    bool operator==(const Pair&) const = default;
};

// In the array form values are matched by position in this order. Only the trailing flag may be
// left out there, giving 2 to 3 elements; since must be present, if need be as null, although the
// object form may omit it.
inline auto json_record(json::Tag<Pair>) {
    return json::record<Pair>("struct Pair", json::field("pid", &Pair::pid),
                              json::field("since", &Pair::since),
                              json::field("flag", &Pair::flag).or_default())
        .with_array_form();
}

// An internally tagged union.
struct Web {
    std::string host;
    bool operator==(const Web&) const = default;
};
struct Disk {
    std::string path;
    std::string name;
    bool operator==(const Disk&) const = default;
};
// An alternative without fields: its JSON consists of the tag alone, {"kind":"none"}.
struct Nothing {
    bool operator==(const Nothing&) const = default;
};
using Origin = std::variant<Web, Disk, Nothing>;

inline auto json_record(json::Tag<Web>) {
    return json::record<Web>("struct Web", json::field("host", &Web::host));
}
inline auto json_record(json::Tag<Disk>) {
    return json::record<Disk>("struct Disk", json::field("path", &Disk::path),
                              json::field("name", &Disk::name).or_default());
}
inline auto json_record(json::Tag<Nothing>) { return json::record<Nothing>("struct Nothing"); }
// The member "kind" selects the alternative, and the remaining members are read by that
// alternative's own json_record. The descriptive text given first is what a type error names as
// expected, for example when the input is null.
inline auto json_tagged(json::Tag<Origin>) {
    return json::tagged<Origin>("internally tagged enum Origin", "kind",
                                json::alternative<Web>("web"), json::alternative<Disk>("disk"),
                                json::alternative<Nothing>("none"));
}

// Mixes a tagged union with free-form JSON. An absent payload ends up as a JSON null, whereas an
// absent or null extra leaves the optional empty.
struct Holder {
    Origin origin;
    nlohmann::json payload;
    std::optional<nlohmann::json> extra;
    bool operator==(const Holder&) const = default;
};
inline auto json_record(json::Tag<Holder>) {
    return json::record<Holder>("struct Holder", json::field("origin", &Holder::origin),
                                json::field("payload", &Holder::payload).or_default(),
                                json::field("extra", &Holder::extra));
}

// A type with a reader and writer of its own.
struct Hex {
    unsigned value = 0;
    bool operator==(const Hex&) const = default;
};
inline bool json_read(json::Reader& r, Hex& out) {
    std::string text;
    // The second argument is the phrase used after "expected" in a type error. On failure the
    // Reader already holds the error, so nothing is added here.
    if (!r.read(text, "a hex text")) return false;
    // std::stoul throws when the text does not start with a number or the number is too large for
    // its result; neither exception may escape into the Reader's caller.
    try {
        out.value = static_cast<unsigned>(std::stoul(text, nullptr, 16));
    } catch (...) {
        // fail records the message with the current place, and its result is passed on as this
        // function's own failure.
        return r.fail("bad hex `" + text + "`");
    }
    return true;
}
inline void json_write(json::Writer& w, const Hex& h) {
    // Sixteen characters leave ample room: a 32-bit unsigned needs at most eight hex digits and
    // the terminator.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", h.value);
    w.string(buf);
}

}  // namespace jsontest

namespace zorl::base::json {
namespace {

using namespace jsontest;

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// ---------------------------------------------------------------- records

constexpr std::string_view full_sample =
    R"({"id":"a","count":3,"delta":-4,"note":"n","color":"blue","mode":"fast","ports":[1,2]})";

// The unknown members hold nested containers and a string containing a closing brace, so skipping
// has to follow the JSON structure and cannot just look for the next brace.
TEST(JsonRecord, ReadsMembersInAnyOrderAndSkipsUnknownOnes) {
    auto s = from_text<Sample>(
        R"({"ports":[80],"unknown":{"deep":[1,{"x":[null,"}"]}]},"color":"green","delta":-5,)"
        R"("count":18446744073709551615,"id":"中","other":[]})");
    ASSERT_TRUE(s) << s.error().text();
    // note and mode are missing from the input, hence std::nullopt and the declared default slow.
    // The count is the largest unsigned 64-bit value.
    EXPECT_EQ(
        *s,
        (Sample{"中", 18446744073709551615u, -5, std::nullopt, Color::green, Mode::slow, {80}}));

    auto full = from_text<Sample>(full_sample);
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(*full, (Sample{"a", 3, -4, "n", Color::blue, Mode::fast, {1, 2}}));
    // The text can be compared directly because full_sample lists its members in declaration order
    // and without spaces.
    EXPECT_EQ(to_text(*full), full_sample);
}

TEST(JsonRecord, WritesFieldsInDeclarationOrderWithNullForAbsentOptionals) {
    // The lowest 64-bit integer is written as a subtraction because 9223372036854775808 does not
    // fit a signed 64-bit literal before the minus is applied.
    const Sample s{"x\"y", 0, -9223372036854775807 - 1, std::nullopt, Color::black, Mode::slow, {}};
    EXPECT_EQ(to_text(s),
              R"({"id":"x\"y","count":0,"delta":-9223372036854775808,"note":null,"color":"black",)"
              R"("mode":"slow","ports":[]})");
    // In the indented style an empty list stays "[]" on one line, and a colon is followed by one
    // space.
    EXPECT_EQ(to_text(s, Style::indented),
              "{\n"
              "  \"id\": \"x\\\"y\",\n"
              "  \"count\": 0,\n"
              "  \"delta\": -9223372036854775808,\n"
              "  \"note\": null,\n"
              "  \"color\": \"black\",\n"
              "  \"mode\": \"slow\",\n"
              "  \"ports\": []\n"
              "}");
    auto back = from_text<Sample>(to_text(s, Style::indented));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
}

TEST(JsonRecord, RefusalsNameTheFieldAndThePlace) {
    // The four required fields, 42 characters long. After the opening brace a case goes on at
    // column 44, so in the note case the comma is column 44, the key 45 to 50, the colon 51 and
    // the wrong 7 column 52. Changing this text shifts the columns expected below.
    const std::string base = R"("id":"a","count":1,"delta":2,"color":"red")";
    struct Case {
        std::string in;
        std::string error;
    } cases[] = {
        {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
        {"[1]", "invalid type: sequence, expected struct Sample at line 1 column 1"},
        {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
        {"{}", "missing field `id` at line 1 column 2"},
        {R"({"id":"a","delta":2})", "missing field `count` at line 1 column 20"},
        {R"({"id":"a","id":"a","count":1})", "duplicate field `id` at line 1 column 14"},
        {R"({"x":1,"x":2,"id":"a","count":1,"delta":2,"color":"red"})",
         ""},  // unknown twice is fine
        {R"({"count":1,"id":"a","count":1})", "duplicate field `count` at line 1 column 27"},
        {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
        {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
        {R"({"id":{"a":1}})", "invalid type: map, expected a string at line 1 column 7"},
        {R"({"count":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
        {R"({"count":2.0})",
         "invalid type: floating point `2.0`, expected u64 at line 1 column 12"},
        {R"({"count":1e3})",
         "invalid type: floating point `1e3`, expected u64 at line 1 column 12"},
        {R"({"count":18446744073709551616})",
         "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 29"},
        {R"({"count":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 12"},
        {R"({"count":true})", "invalid type: boolean `true`, expected u64 at line 1 column 13"},
        {R"({"delta":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 28"},
        {R"({"delta":-9223372036854775809})",
         "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 29"},
        {R"({"delta":-1.5})",
         "invalid type: floating point `-1.5`, expected i64 at line 1 column 13"},
        {"{" + base + R"(,"note":7})",
         "invalid type: integer `7`, expected a string at line 1 column 52"},
        {R"({"color":"Red"})",
         "unknown variant `Red`, expected one of `red`, `green`, `blue`, `black` at line 1 column "
         "14"},
        {R"({"color":null})",
         "invalid type: null, expected one of `red`, `green`, `blue`, `black` at line 1 column 13"},
        {R"({"mode":"FAST"})",
         "unknown variant `FAST`, expected `fast` or `slow` at line 1 column 14"},
        {"{" + base + R"(,"mode":null})",
         "invalid type: null, expected `fast` or `slow` at line 1 column 55"},
        {"{" + base + R"(,"ports":[1,-1]})",
         "invalid value: integer `-1`, expected u32 at line 1 column 57"},
        {"{" + base + R"(,"ports":[4294967296]})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 63"},
        {"{" + base + R"(,"ports":{}})",
         "invalid type: map, expected a sequence at line 1 column 53"},
        {"{" + base + R"(,"zz":[1,}})", "expected value at line 1 column 53"},
        {"{" + base + "}\n x", "trailing characters at line 2 column 2"},
        {"{\n  \"id\": \"a\",\n  \"id\": \"b\"\n}", "duplicate field `id` at line 3 column 6"},
    };
    for (const auto& c : cases) {
        auto s = from_text<Sample>(c.in);
        // An empty error marks input that has to be accepted.
        if (c.error.empty()) {
            EXPECT_TRUE(s) << c.in << ": " << s.error().text();
            continue;
        }
        ASSERT_FALSE(s) << c.in;
        EXPECT_EQ(s.error().text(), c.error) << c.in;
    }
}

// Skipped values count towards the nesting limit of 128 and are checked for syntax like values
// that are kept.
TEST(JsonRecord, UnknownMembersMustStillBeWellFormedAndShallow) {
    const std::string head = R"({"id":"a","count":1,"delta":2,"color":"red","x":)";
    auto bad = from_text<Sample>(head + R"({"a" 1}})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "expected `:`");
    auto deep = from_text<Sample>(head + nested(200) + "}");
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");
    // The record itself is one level: 127 more fit below it.
    EXPECT_TRUE(from_text<Sample>(head + nested(127) + "}"));
    // One level for the record and 128 for the arrays make 129, one too many.
    EXPECT_FALSE(from_text<Sample>(head + nested(128) + "}"));
}

TEST(JsonRecord, ListsFailAsAWholeOnTheFirstBadElement) {
    const std::string ok1 = R"({"id":"1","count":1,"delta":1,"color":"red"})";
    const std::string bad = R"({"id":"2","count":1,"color":"red"})";
    auto list = from_text<std::vector<Sample>>("[" + ok1 + "," + ok1 + "]");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);
    auto failed = from_text<std::vector<Sample>>("[" + ok1 + "," + bad + "," + ok1 + "]");
    ASSERT_FALSE(failed);
    // The opening bracket is column 1, the first record takes columns 2 to 45, the comma 46 and
    // the bad record 47 to 80, so the place is that record's closing brace.
    EXPECT_EQ(failed.error().text(), "missing field `delta` at line 1 column 80");
    auto empty = from_text<std::vector<Sample>>(" [ ] ");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(to_text(std::vector<Sample>{}, Style::indented), "[]");
}

// Too many elements are counted to the end before the refusal, so the five-element case says
// length 5 and points at the closing bracket in column 17. The case with a null flag shows that a
// default stands in for an absent member, not for null.
TEST(JsonRecord, ArrayFormReadsByPositionWhereAllowed) {
    struct Case {
        std::string in;
        std::optional<Pair> value;
        std::string error;
    } cases[] = {
        {R"({"pid":4294967295})", Pair{4294967295u, std::nullopt, false}, ""},
        {R"({"since":null,"pid":1,"flag":true})", Pair{1, std::nullopt, true}, ""},
        {R"([7,"t"])", Pair{7, "t", false}, ""},
        {R"([7,null,true])", Pair{7, std::nullopt, true}, ""},
        {"[7]", std::nullopt,
         "invalid length 1, expected struct Pair with 2 to 3 elements at line 1 column 3"},
        {R"([7,null,true,1,2])", std::nullopt,
         "invalid length 5, expected struct Pair with 2 to 3 elements at line 1 column 17"},
        {R"({"pid":4294967296})", std::nullopt,
         "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
        {R"({"pid":12.0})", std::nullopt,
         "invalid type: floating point `12.0`, expected u32 at line 1 column 11"},
        {R"({"pid":null})", std::nullopt, "invalid type: null, expected u32 at line 1 column 11"},
        {R"({"flag":null,"pid":1})", std::nullopt,
         "invalid type: null, expected a boolean at line 1 column 12"},
        {"true", std::nullopt,
         "invalid type: boolean `true`, expected struct Pair at line 1 column 4"},
    };
    for (const auto& c : cases) {
        auto p = from_text<Pair>(c.in);
        if (c.value) {
            ASSERT_TRUE(p) << c.in << ": " << p.error().text();
            EXPECT_EQ(*p, *c.value) << c.in;
        } else {
            ASSERT_FALSE(p) << c.in;
            EXPECT_EQ(p.error().text(), c.error) << c.in;
        }
    }
    // Records without the array form refuse arrays.
    EXPECT_EQ(from_text<Sample>(R"(["a",1,2,null,"red"])").error().message,
              "invalid type: sequence, expected struct Sample");
}

// The object form needs exactly one member whose value is null. A second key is enough for the
// refusal: in the last case it ends at column 19, and the length is given as 2.
TEST(JsonRecord, EnumerationsMayBeGivenAsSingleMemberObjectsWhereAllowed) {
    struct Case {
        std::string in;
        std::string error;  // empty: reads as Mode::slow
    } cases[] = {
        {R"("slow")", ""},
        {R"({"slow":null})", ""},
        {R"( { "slow" : null } )", ""},
        {R"({"slow":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
        {R"({"quick":null})",
         "unknown variant `quick`, expected `fast` or `slow` at line 1 column 8"},
        {R"({})", "invalid length 0, expected map with a single key at line 1 column 2"},
        {R"({"slow":null,"fast":null})",
         "invalid length 2, expected map with a single key at line 1 column 19"},
    };
    for (const auto& c : cases) {
        auto m = from_text<Mode>(c.in);
        if (c.error.empty()) {
            ASSERT_TRUE(m) << c.in << ": " << m.error().text();
            EXPECT_EQ(*m, Mode::slow);
        } else {
            ASSERT_FALSE(m) << c.in;
            EXPECT_EQ(m.error().text(), c.error) << c.in;
        }
    }
    // Without the object form a map is simply the wrong type, and its contents play no part in the
    // message.
    EXPECT_EQ(from_text<Color>(R"({"red":null})").error().message,
              "invalid type: map, expected one of `red`, `green`, `blue`, `black`");
    // text_of gives the bare name, without the quotes that JSON output would have.
    EXPECT_EQ(text_of(Color::blue), "blue");
}

// The tag may follow other members, so what comes before it has to be kept until the alternative
// is known. Duplicates are still found across the tag: one host before kind and one after it fail
// at the second key, column 31. A kind inside a nested value is not taken for the tag.
TEST(JsonRecord, TaggedUnionsFindTheTagAnywhere) {
    struct Case {
        std::string in;
        std::optional<Origin> value;
        std::string error;
    } cases[] = {
        {R"({"kind":"web","host":"h:1"})", Web{"h:1"}, ""},
        {R"({"host":"h","url":"https://x","kind":"web"})", Web{"h"}, ""},
        {R"({"path":"p/q","kind":"disk"})", Disk{"p/q", ""}, ""},
        {R"({"kind":"none","x":{"kind":1}})", Nothing{}, ""},
        {R"({"host":"h"})", std::nullopt, "missing field `kind` at line 1 column 12"},
        {R"({"kind":"ftp"})", std::nullopt,
         "unknown variant `ftp`, expected one of `web`, `disk`, `none` at line 1 column 13"},
        {R"({"kind":7})", std::nullopt,
         "invalid type: integer `7`, expected one of `web`, `disk`, `none` at line 1 column 9"},
        {R"({"kind":"web","kind":"web","host":"h"})", std::nullopt,
         "duplicate field `kind` at line 1 column 20"},
        {R"({"kind":"web"})", std::nullopt, "missing field `host` at line 1 column 14"},
        {R"({"host":"a","kind":"web","host":"b"})", std::nullopt,
         "duplicate field `host` at line 1 column 31"},
        {R"({"kind":"disk","path":1})", std::nullopt,
         "invalid type: integer `1`, expected a string at line 1 column 23"},
        {"null", std::nullopt,
         "invalid type: null, expected internally tagged enum Origin at line 1 column 4"},
        {R"({"kind":"web","host":"h",})", std::nullopt, "trailing comma at line 1 column 26"},
    };
    for (const auto& c : cases) {
        auto o = from_text<Origin>(c.in);
        if (c.value) {
            ASSERT_TRUE(o) << c.in << ": " << o.error().text();
            EXPECT_EQ(*o, *c.value) << c.in;
        } else {
            ASSERT_FALSE(o) << c.in;
            EXPECT_EQ(o.error().text(), c.error) << c.in;
        }
    }
    // On output the tag comes first, followed by the alternative's fields in declaration order.
    EXPECT_EQ(to_text(Origin{Disk{"p", "n"}}), R"({"kind":"disk","path":"p","name":"n"})");
    EXPECT_EQ(to_text(Origin{Nothing{}}), R"({"kind":"none"})");
    EXPECT_EQ(to_text(Origin{Web{"h"}}, Style::indented),
              "{\n  \"kind\": \"web\",\n  \"host\": \"h\"\n}");
}

TEST(JsonRecord, GenericMembersAndNesting) {
    // Members arrive out of order on purpose. The output puts Holder's own fields back in
    // declaration order, while the keys inside payload come out sorted, as nlohmann::json keeps
    // its objects ordered by key.
    auto h = from_text<Holder>(
        R"({"extra":null,"origin":{"kind":"web","host":"h"},"payload":{"z":[1,2.5,"s"],"a":null}})");
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->payload, (nlohmann::json{{"a", nullptr}, {"z", {1, 2.5, "s"}}}));
    // A null extra becomes an empty optional, not an optional holding a JSON null.
    EXPECT_FALSE(h->extra);
    EXPECT_EQ(
        to_text(*h),
        R"({"origin":{"kind":"web","host":"h"},"payload":{"a":null,"z":[1,2.5,"s"]},"extra":null})");
    EXPECT_EQ(to_text(*h, Style::indented),
              "{\n"
              "  \"origin\": {\n"
              "    \"kind\": \"web\",\n"
              "    \"host\": \"h\"\n"
              "  },\n"
              "  \"payload\": {\n"
              "    \"a\": null,\n"
              "    \"z\": [\n"
              "      1,\n"
              "      2.5,\n"
              "      \"s\"\n"
              "    ]\n"
              "  },\n"
              "  \"extra\": null\n"
              "}");
    // Values read into generic JSON obey the same limit: Holder's own level and 130 arrays exceed
    // 128.
    auto bad =
        from_text<Holder>(R"({"origin":{"kind":"web","host":"h"},"payload":)" + nested(130) + "}");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "recursion limit exceeded");
    auto with_extra = from_text<Holder>(R"({"origin":{"kind":"none"},"extra":{"k":1}})");
    ASSERT_TRUE(with_extra);
    EXPECT_EQ(*with_extra->extra, (nlohmann::json{{"k", 1}}));
    EXPECT_TRUE(with_extra->payload.is_null());
}

TEST(JsonRecord, CustomReadersAndWritersTakePart) {
    // The list reader hands each element to Hex's own json_read, and to_text goes through
    // json_write: "ff" is 255 and comes back as "ff".
    auto v = from_text<std::vector<Hex>>(R"(["ff","10"])");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, (std::vector<Hex>{{255}, {16}}));
    EXPECT_EQ(to_text(*v), R"(["ff","10"])");
    // The text is already consumed when the conversion fails, so the place is the closing quote,
    // column 4.
    EXPECT_EQ(from_text<Hex>(R"("zz")").error().text(), "bad hex `zz` at line 1 column 4");
    EXPECT_EQ(from_text<Hex>("1").error().text(),
              "invalid type: integer `1`, expected a hex text at line 1 column 1");
}

TEST(JsonRecord, ReadsFromValuesWithoutAPlace) {
    // The literals are plain ints, which nlohmann::json stores as signed, so an unsigned field
    // such as count must accept a signed value that is not negative.
    auto s = from_value<Sample>(
        nlohmann::json{{"id", "a"}, {"count", 1}, {"delta", -1}, {"color", "red"}});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->delta, -1);
    // delta and color are missing too, but the bad count is met while members are being read,
    // before absent fields are looked for.
    auto bad = from_value<Sample>(nlohmann::json{{"id", "a"}, {"count", -1}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "invalid value: integer `-1`, expected u64");
    // Lines in text count from 1, so 0 is free to mean that there is no place; text() then leaves
    // out the "at line" part.
    EXPECT_EQ(bad.error().line, 0u);
    EXPECT_EQ(from_value<Mode>(nlohmann::json("Fast")).error().text(),
              "unknown variant `Fast`, expected `fast` or `slow`");
    EXPECT_EQ(from_value<std::string>(nlohmann::json(2.0)).error().text(),
              "invalid type: floating point `2.0`, expected a string");
    // A default-constructed nlohmann::json is null.
    EXPECT_EQ(from_value<std::string>(nlohmann::json()).error().text(),
              "invalid type: null, expected a string");
}

}  // namespace
}  // namespace zorl::base::json
