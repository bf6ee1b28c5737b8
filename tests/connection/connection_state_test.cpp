/*
 * Pins the exact text that connection snapshots and the traffic and delay records turn into, how
 * two states compare, how an uptime is worked out and how error codes become codes, reasons and
 * hints for the user. Values are built by hand and times are passed in as arguments, so no kernel,
 * server or tunnel takes part and no result depends on when the tests run. JSON is compared as
 * text, which makes key order part of what is checked.
 */
#include "src/connection/connection_state.hpp"

#include <gtest/gtest.h>

namespace zorl_cli {
namespace {

using namespace std::chrono;
using connection::code_name;
using zorl_tun::TunErrorCode;

// Each snapshot goes through both ways out, to_json() and to_reply(), and must give the same
// bytes. The state's own fields come first, flattened into the outer object, and the three
// snapshot fields follow them.
TEST(ConnectionSnapshot, JsonFormsKeepTheirKeysAndOrder) {
    struct Case {
        ConnectionSnapshot snapshot;
        const char* json;
    };
    // Absent values are not all treated alike. An empty since drops its key, a missing node is
    // written as null, and an empty reason stays as "". A reader of this JSON can therefore rely
    // on "node" being there for connected, but not on "since".
    const Case cases[] = {
        {{},
         R"({"state":"idle","uptime_seconds":null,"selected_node":null,"proxy_endpoint":null})"},
        {{ConnectionState::connecting("p1"), std::nullopt, "hk", "127.0.0.1:17890"},
         R"({"state":"connecting","config_id":"p1","uptime_seconds":null,"selected_node":"hk","proxy_endpoint":"127.0.0.1:17890"})"},
        {{ConnectionState::connected("p1", 42, "", std::nullopt), 7, std::nullopt, std::nullopt},
         R"({"state":"connected","config_id":"p1","pid":42,"node":null,"uptime_seconds":7,"selected_node":null,"proxy_endpoint":null})"},
        {{ConnectionState::connected("p1", 42, "2026-01-01T00:00:00Z", "节点 1"), 90, "节点 1",
          std::nullopt},
         R"({"state":"connected","config_id":"p1","pid":42,"since":"2026-01-01T00:00:00Z","node":"节点 1","uptime_seconds":90,"selected_node":"节点 1","proxy_endpoint":null})"},
        {{ConnectionState::disconnecting(), std::nullopt, std::nullopt, std::nullopt},
         R"({"state":"disconnecting","uptime_seconds":null,"selected_node":null,"proxy_endpoint":null})"},
        {{ConnectionState::failed("PROXY_STOP_FAILED", "代理内核没能停下：x", "", "重试断开。"),
          std::nullopt, std::nullopt, "127.0.0.1:17890"},
         R"({"state":"failed","code":"PROXY_STOP_FAILED","message":"代理内核没能停下：x","reason":"","hint":"重试断开。","uptime_seconds":null,"selected_node":null,"proxy_endpoint":"127.0.0.1:17890"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.snapshot.to_json().dump(), c.json);
        EXPECT_EQ(connection::to_reply(c.snapshot).value(), c.json);
    }
}

TEST(ConnectionSnapshot, TrafficAndDelayRecords) {
    // The parentheses around the braced value are needed: the preprocessor would otherwise split
    // the macro's arguments at the commas inside the braces.
    EXPECT_EQ((Traffic{0, 0, 1234, 5678}).to_json().dump(),
              R"({"up":0,"down":0,"up_total":1234,"down_total":5678})");
    EXPECT_EQ((NodeDelay{"hk", 85, std::nullopt}).to_json().dump(),
              R"({"tag":"hk","delay_ms":85,"error":null})");
    // A failed measurement keeps both keys, with a null delay and the error text; a successful one
    // is the reverse.
    EXPECT_EQ((NodeDelay{"jp", std::nullopt, "节点还没生效"}).to_json().dump(),
              R"({"tag":"jp","delay_ms":null,"error":"节点还没生效"})");
}

// Each comparison changes one thing against its partner, so a field left out of the equality shows
// up as a failure of its own line. A missing node and a node "n" count as different.
TEST(ConnectionState, EqualityComparesTheVariantsFields) {
    const auto a = ConnectionState::connected("p", 1, "s", std::nullopt);
    EXPECT_EQ(a, ConnectionState::connected("p", 1, "s", std::nullopt));
    EXPECT_NE(a, ConnectionState::connected("p", 1, "s", "n"));
    EXPECT_NE(a, ConnectionState::connected("p", 2, "s", std::nullopt));
    EXPECT_NE(ConnectionState::idle(), ConnectionState::disconnecting());
    EXPECT_NE(ConnectionState::connecting("a"), ConnectionState::connecting("b"));
}

TEST(Uptime, FromTheConnectedTimeOrTheTunnelsStart) {
    // Only differences from this instant matter. A connection made 61,900 ms before it gives 61,
    // because the fraction of a second is dropped, not rounded.
    const auto now = steady_clock::now();
    // Noon UTC on a fixed day, the reference for the since texts below: 11:58:30Z lies 90 s before
    // it.
    const auto wall = sys_days{2026y / 1 / 1} + hours(12);
    const auto connected = [](std::string since) {
        return ConnectionState::connected("p", 1, std::move(since), std::nullopt);
    };
    // System proxy: the connected-at time, even with an empty since.
    EXPECT_EQ(connection::uptime_seconds(connected(""), now - milliseconds(61'900), now, wall),
              61u);
    // TUN: from since, in the past, the future, unreadable, with a blank for the "T".
    EXPECT_EQ(
        connection::uptime_seconds(connected("2026-01-01T11:58:30Z"), std::nullopt, now, wall),
        90u);
    EXPECT_EQ(
        connection::uptime_seconds(connected("2026-01-01 11:58:30Z"), std::nullopt, now, wall),
        90u);
    // 20:00:10 at +08:00 is 12:00:10 UTC, so the difference is -10 s. It is reported as 0, not as
    // a missing value.
    EXPECT_EQ(
        connection::uptime_seconds(connected("2026-01-01T20:00:10+08:00"), std::nullopt, now, wall),
        0u);  // 10 s in the future
    // A since that cannot be read gives no uptime at all, which the JSON shows as null; 0 would
    // claim that the connection had just begun.
    EXPECT_EQ(connection::uptime_seconds(connected("yesterday"), std::nullopt, now, wall),
              std::nullopt);
    EXPECT_EQ(connection::uptime_seconds(connected(""), std::nullopt, now, wall), std::nullopt);
    // Other states have none.
    EXPECT_EQ(connection::uptime_seconds(ConnectionState::connecting("p"), now, now, wall),
              std::nullopt);
}

// The size is checked so that adding or removing a code also means a change here. Each listed code
// must map to itself.
TEST(ConnectionCodes, CodeNameFoldsEverythingElseIntoTunError) {
    EXPECT_EQ(connection::kErrorCodes.size(), 27u);
    for (const auto code : connection::kErrorCodes) EXPECT_EQ(code_name(std::string(code)), code);
    // Matching is exact: lower case, a leading blank and the empty string all fold into TUN_ERROR,
    // and so does a plausible name that is not in the list.
    for (const char* other : {"INTERNAL", "node_unreachable", "", " BUSY", "NO_NODES"})
        EXPECT_EQ(code_name(other), "TUN_ERROR") << other;
}

// Reason and hint are chosen from the helper's code, not from the translated one: timeout,
// peer_unverified and cancelled all become TUN_ERROR, yet each keeps its own reason.
TEST(ConnectionCodes, HelperCodesTranslate) {
    struct Case {
        TunErrorCode code;
        std::string_view app;
        std::string_view reason;
        std::string_view hint;
    };
    const Case cases[] = {
        {TunErrorCode::bad_request, "BAD_REQUEST", "这条配置被后台助手拒绝了。",
         "回主客户端重新导出一份配置，再导入一次。"},
        {TunErrorCode::config_forbidden, "CONFIG_FORBIDDEN", "这条配置被后台助手拒绝了。",
         "回主客户端重新导出一份配置，再导入一次。"},
        {TunErrorCode::runtime_missing, "RUNTIME_MISSING", "随包的运行时或规则缺失，安装包不完整。",
         "重新安装完整安装包。"},
        {TunErrorCode::internal, "TUN_ERROR", "后台助手返回了意外的结果。",
         "先重试一次；反复出现就重启应用再连。"},
        {TunErrorCode::helper_missing, "HELPER_MISSING", "系统里找不到可用的后台助手。",
         "重新安装应用；仍然不行就重启一次系统。"},
        {TunErrorCode::timeout, "TUN_ERROR", "后台助手没有在限定时间内回复。",
         "先重试一次；反复出现就重启应用再连。"},
        {TunErrorCode::peer_unverified, "TUN_ERROR", "后台助手的身份校验没有通过，请重新安装应用。",
         "重新安装完整安装包；仍然不行就重启一次系统。"},
        {TunErrorCode::cancelled, "TUN_ERROR", "这次连接已经结束了。",
         "这次连接已经结束了；要连的话再点一次。"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(connection::tun_code(c.code), c.app);
        EXPECT_EQ(connection::tun_reason(c.code), c.reason);
        EXPECT_EQ(connection::tun_hint(c.code), c.hint);
    }
    // Members 7 and 12 to 16 fall back to TUN_ERROR; the others have codes of their own.
    for (std::size_t i = 0; i < zorl_tun::tun_error_code_count; ++i) {
        // The loop casts plain numbers to the enum, so this line depends on the order of its
        // members. One inserted in the middle shifts the numbers after it, and one added at the
        // end is expected to fall back until this condition is changed.
        const bool fallback = i == 7 || i >= 12;
        EXPECT_EQ(connection::tun_code(static_cast<TunErrorCode>(i)) == "TUN_ERROR", fallback) << i;
    }
}

}  // namespace
}  // namespace zorl_cli
