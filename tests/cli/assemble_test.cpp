/*
 * Runs a table of texts through parse_config and checks both outcomes. A text that spells a JSON
 * object must parse to that same object, and other input, be it broken JSON or valid JSON of
 * another kind, must give a CONFIG_INVALID error. Errors are compared whole, as JSON made by
 * error_json on one side and by invalid on the other.
 */
#include "src/assemble.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zorl_cli::assemble {
namespace {

using nlohmann::json;

constexpr const char* kReimport = "重新导入一份 sing-box 配置。";

// Puts the four fields into one JSON value, so a single comparison covers them all and a mismatch
// prints both sides.
json error_json(const AppError& e) {
    return json{{"code", std::string(e.code())},
                {"message", e.message()},
                {"reason", e.reason()},
                {"hint", e.hint()}};
}

json invalid(const std::string& message, const std::string& hint) {
    return json{{"code", "CONFIG_INVALID"}, {"message", message}, {"reason", ""}, {"hint", hint}};
}

TEST(ParseConfig, ObjectsOnlyWithTheReadersOwnError) {
    struct Case {
        const char* text;
        std::optional<json> error;  // none: the text parses to the object it spells
    };
    // Columns in the messages count from 1: in {"outbounds": [} the stray brace is the 16th
    // character.
    const Case cases[] = {
        {R"({"outbounds":[{"tag":"a","type":"vmess"}],"log":{}})", std::nullopt},
        {" \n{}\n ", std::nullopt},
        {"", invalid("配置不是合法 JSON：EOF while parsing a value at line 1 column 0", kReimport)},
        {"{\"outbounds\": [}",
         invalid("配置不是合法 JSON：expected value at line 1 column 16", kReimport)},
        {"{} x", invalid("配置不是合法 JSON：trailing characters at line 1 column 4", kReimport)},
        {"[]", invalid("配置必须是一个 JSON 对象", kReimport)},
        {R"("text")", invalid("配置必须是一个 JSON 对象", kReimport)},
        {"null", invalid("配置必须是一个 JSON 对象", kReimport)},
        {"17890", invalid("配置必须是一个 JSON 对象", kReimport)},
    };
    for (const auto& c : cases) {
        auto parsed = parse_config(c.text);
        if (c.error) {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(error_json(parsed.error()), *c.error) << c.text;
        } else {
            ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
            EXPECT_EQ(*parsed, json::parse(c.text)) << c.text;
        }
    }
}

}  // namespace
}  // namespace zorl_cli::assemble
