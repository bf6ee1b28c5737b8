#include <gtest/gtest.h>

#include "base/file.hpp"
#include "src/profiles/store.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl_cli::store {
namespace {

std::vector<std::string> lines(const zorl::test::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records_of("zorl_cli_lib::commands")) out.push_back(r.message);
    return out;
}

TEST(RememberNode, StoresAChangedNodeOnly) {
    zorl::test::LogCapture logs;
    zorl::test::TempDir dir;
    auto store = ProfileStore::open(dir.path());
    ASSERT_TRUE(store);
    Profile p;
    p.id = "p1";
    p.name = "配置";
    p.source = SubscriptionSource{"sub.example.com"};
    ASSERT_TRUE(put(*store, p));

    remember_node(*store, "p1", std::nullopt);  // no tag: nothing
    remember_node(*store, "p1", "香港 01");
    remember_node(*store, "p1", "香港 01");  // equal: nothing
    remember_node(*store, "missing", "x");   // unknown id: nothing
    EXPECT_EQ(get(*store, "p1").value()->current_node, "香港 01");
    EXPECT_EQ(lines(logs), (std::vector<std::string>{"记录当前节点 id=p1"}));

    // An index that cannot be read: a warning, nothing thrown back.
    logs.clear();
    (void)dir.write("profiles.json", "{broken");
    remember_node(*store, "p1", "日本");
    EXPECT_EQ(lines(logs), (std::vector<std::string>{"记录当前节点失败 id=p1 code=INTERNAL"}));
}

}  // namespace
}  // namespace zorl_cli::store
