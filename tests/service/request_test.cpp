/*
 * Checks that a refused request body comes back from read_request as a finished reply, and pins
 * the exact JSON text write_response makes of such replies.
 */
#include "src/service/request.hpp"

#include <gtest/gtest.h>

namespace zorl_service {
namespace {

using zorl_tun::TunErrorCode;

TEST(ServiceRequest, RefusedBodiesBecomeBadRequestReplies) {
    struct Case {
        std::string body;
        std::string reply;
    };
    // One refusal each for a config where none is taken, an unknown method, a body that is no
    // object and a config of the wrong type.
    const Case cases[] = {
        {R"({"method":"status","config":"x"})",
         R"({"ok":false,"code":"bad_request","message":"status 不接受 config"})"},
        {R"({"method":"ping"})",
         R"({"ok":false,"code":"bad_request","message":"未知 method：ping（发布构建不提供探活方法，请用 status）"})"},
        {R"([1])", R"({"ok":false,"code":"bad_request","message":"请求必须是一个 JSON 对象"})"},
        {R"({"method":"start","config":{}})",
         R"({"ok":false,"code":"bad_request","message":"config 必须是字符串（配置文本），收到 object"})"},
    };
    for (const Case& c : cases) {
        const auto r = protocol::read_request(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(zorl_tun::protocol::write_response(r.error()), c.reply);
    }
    // A null config counts as absent, so status takes it, though it refuses the string above.
    const auto ok = protocol::read_request(R"({"config":null,"method":"status"})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, zorl_tun::Request::status());
}

TEST(ServiceRequest, AFailureReplyCarriesOnlyOkCodeAndMessage) {
    const auto reply = protocol::error_response(
        TunServerError{TunErrorCode::runtime_missing, "安装目录里缺少 wintun.dll"});
    EXPECT_EQ(zorl_tun::protocol::write_response(reply),
              R"({"ok":false,"code":"runtime_missing","message":"安装目录里缺少 wintun.dll"})");
    // Both stay unset, and the text above shows no key for them.
    EXPECT_FALSE(reply.detail);
    EXPECT_FALSE(reply.result);
}

}  // namespace
}  // namespace zorl_service
