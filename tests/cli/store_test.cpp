/*
 * Checks how the store writes JSON files and which outbounds it lists as nodes. The write tests
 * compare the file byte for byte after each write_json in a temporary folder, including a refused
 * write over an existing file. The node test passes a mixed outbounds array to nodes_of and
 * compares the result in order.
 */
#include "src/store.hpp"

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl_cli::store {
namespace {

using nlohmann::json;
using zorl::testing::TempDir;

TEST(StoreWriteJson, IndentsByTwoWithoutTrailingNewline) {
    TempDir dir;
    const auto target = dir.path() / "runtime.json";
    ASSERT_TRUE(write_json(target, json{{"b", 1}, {"a", {{"c", "x"}}}}));
    // json sorts its keys, so "a" comes out before "b" although it was given second; ordered_json
    // below keeps the order given.
    EXPECT_EQ(zorl::base::read_file(target).value(),
              "{\n  \"a\": {\n    \"c\": \"x\"\n  },\n  \"b\": 1\n}");
    ASSERT_TRUE(write_json(target, nlohmann::ordered_json{{"z", true}, {"y", nullptr}}));
    EXPECT_EQ(zorl::base::read_file(target).value(), "{\n  \"z\": true,\n  \"y\": null\n}");
}

TEST(StoreWriteJson, RefusesTextThatIsNotUtf8AndKeepsTheOldFile) {
    TempDir dir;
    const auto target = dir.path() / "runtime.json";
    ASSERT_TRUE(write_json(target, json{{"a", 1}}));
    // The bytes FF and FE never occur in UTF-8, so this string cannot be written as JSON text.
    const auto result = write_json(target, json{{"a", std::string("\xff\xfe")}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(zorl::base::read_file(target).value(), "{\n  \"a\": 1\n}");
    // Only the target may be in the folder: a refused write must not leave a temporary file beside
    // it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(StoreNodesOf, KeepsNodeOutboundsInOrder) {
    const json outbounds = json::parse(R"([
        {"tag":"select","type":"selector","outbounds":["hk","jp"]},
        {"tag":"hk","type":"shadowsocks","server":"1.2.3.4"},
        {"tag":"direct","type":"direct"},
        {"tag":"auto","type":"urltest"},
        {"tag":"jp","type":"vless"},
        {"type":"trojan"},
        {"tag":"block","type":"block"},
        {"tag":"dns-out","type":"dns"}
    ])");
    const std::vector<NodeBrief> expected{{"hk", "shadowsocks"}, {"jp", "vless"}};
    EXPECT_EQ(nodes_of(outbounds), expected);
    // An object where the array should be gives an empty list, not an error.
    EXPECT_TRUE(nodes_of(json::object()).empty());
}

}  // namespace
}  // namespace zorl_cli::store
