/*
 * Pins the error codes, their texts and the errors built from them. One table ties each code's
 * position, numeric value and text together, and further cases cover the exact match of a text and
 * the looser reading of a code received from the service. The TunClientError cases then show its
 * three forms: a local failure carries a local_code in its detail, a refusal carries the received
 * wire_code, and a plain error has no detail.
 */
#include "zorl-tun/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorl_tun {
namespace {

TEST(TunErrorCode, SeventeenCodesInOrderWithTheirWireTexts) {
    const std::vector<std::string> expected = {
        "bad_request",      "config_too_large", "config_invalid",        "config_forbidden",
        "rule_set_missing", "runtime_missing",  "tun_start_failed",      "internal",
        "tun_denied",       "helper_missing",   "helper_install_failed", "helper_unavailable",
        "timeout",          "peer_unverified",  "transport_error",       "unsupported_platform",
        "cancelled",
    };
    // Checked with ASSERT because the loop uses the index of one list in the other.
    ASSERT_EQ(all_tun_error_codes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const TunErrorCode code = all_tun_error_codes[i];
        // The numeric value is the position, so inserting or moving a code breaks this line even
        // when its text is right.
        EXPECT_EQ(static_cast<std::size_t>(code), i);
        EXPECT_EQ(to_text(code), expected[i]);
        // Reading the text back must give the same code, so two codes cannot share a text.
        EXPECT_EQ(tun_error_code_from_text(expected[i]), code);
        // The service's eight codes are the first eight.
        EXPECT_EQ(is_service_code(code), i < 8) << expected[i];
    }
}

TEST(TunErrorCode, TextsMatchExactly) {
    for (const char* text :
         {"Internal", "internal ", " internal", "INTERNAL", "", "precondition_failed"}) {
        EXPECT_EQ(tun_error_code_from_text(text), std::nullopt) << text;
    }
    // Nine characters are the eight letters and a NUL; a comparison that stopped at the NUL would
    // accept this as "internal".
    EXPECT_EQ(tun_error_code_from_text(std::string_view("internal\0", 9)), std::nullopt);
}

TEST(TunErrorCode, EnvelopeCodesKnowOnlyTheServiceCodes) {
    struct Case {
        const char* wire;
        TunErrorCode code;
    };
    // Unlike tun_error_code_from_text, this reading yields a code for each input here. "timeout"
    // is a valid text there, yet from the wire it becomes tun_start_failed, because it is not one
    // of the service's codes.
    const Case cases[] = {
        {"bad_request", TunErrorCode::bad_request},
        {"config_too_large", TunErrorCode::config_too_large},
        {"config_invalid", TunErrorCode::config_invalid},
        {"config_forbidden", TunErrorCode::config_forbidden},
        {"rule_set_missing", TunErrorCode::rule_set_missing},
        {"runtime_missing", TunErrorCode::runtime_missing},
        {"tun_start_failed", TunErrorCode::tun_start_failed},
        {"internal", TunErrorCode::internal},
        // Client-only codes and unknown texts arrive as tun_start_failed.
        {"timeout", TunErrorCode::tun_start_failed},
        {"cancelled", TunErrorCode::tun_start_failed},
        {"tun_denied", TunErrorCode::tun_start_failed},
        {"Internal", TunErrorCode::tun_start_failed},
        {"internal ", TunErrorCode::tun_start_failed},
        {"runtime_exited", TunErrorCode::tun_start_failed},
        {"precondition_failed", TunErrorCode::tun_start_failed},
        {"", TunErrorCode::tun_start_failed},
    };
    for (const Case& c : cases) EXPECT_EQ(tun_error_code_from_wire(c.wire), c.code) << c.wire;
}

TEST(TunClientError, LocalFailuresCarryTheirCodeText) {
    const TunClientError e = TunClientError::local(
        TunErrorCode::timeout, "Zorl 特权服务没有在限定时间内回复", "读回复：超时");
    EXPECT_EQ(e.code(), TunErrorCode::timeout);
    EXPECT_EQ(e.what(), "Zorl 特权服务没有在限定时间内回复");
    EXPECT_EQ(e.message(), e.what());
    ASSERT_TRUE(e.detail().has_value());
    // The dump is compared as text, which works because nlohmann::json keeps object keys sorted:
    // detail comes before local_code.
    EXPECT_EQ(e.detail()->dump(), R"({"detail":"读回复：超时","local_code":"timeout"})");
    EXPECT_EQ(e.local_code(), "timeout");
    EXPECT_EQ(e.wire_code(), std::nullopt);
}

TEST(TunClientError, RefusalsKeepTheReceivedCodeText) {
    struct Case {
        // A missing code is treated as "internal", and a missing message gets the default text.
        // Both are optional independently, as the "timeout" row shows with a code but no message.
        std::optional<std::string> code;
        std::optional<std::string> message;
        TunErrorCode want_code;
        const char* want_message;
        const char* want_detail;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, TunErrorCode::internal, "特权服务拒绝了这次请求",
         R"({"wire_code":"internal"})"},
        {"runtime_exited", "内核退出", TunErrorCode::tun_start_failed, "内核退出",
         R"({"wire_code":"runtime_exited"})"},
        {"config_invalid", "配置不对", TunErrorCode::config_invalid, "配置不对",
         R"({"wire_code":"config_invalid"})"},
        {"timeout", std::nullopt, TunErrorCode::tun_start_failed, "特权服务拒绝了这次请求",
         R"({"wire_code":"timeout"})"},
        {"precondition_failed", "服务正在退出", TunErrorCode::tun_start_failed, "服务正在退出",
         R"({"wire_code":"precondition_failed"})"},
    };
    for (const Case& c : cases) {
        const TunClientError e = TunClientError::refused(c.code, c.message);
        EXPECT_EQ(e.code(), c.want_code);
        EXPECT_EQ(e.what(), c.want_message);
        ASSERT_TRUE(e.detail().has_value());
        // The detail keeps the received text even where the code was mapped: "runtime_exited"
        // stays readable behind tun_start_failed.
        EXPECT_EQ(e.detail()->dump(), c.want_detail);
        // With no code received, wire_code still reads "internal", the same fallback that chose
        // the code.
        EXPECT_EQ(e.wire_code(), c.code.value_or("internal"));
        // A refusal sets wire_code and leaves local_code empty; a local failure does the reverse,
        // so a caller can tell from them where the error arose.
        EXPECT_EQ(e.local_code(), std::nullopt);
    }
}

TEST(TunClientError, PlainErrorsHaveNoDetail) {
    const TunClientError e(TunErrorCode::cancelled, "这次连接已被新的操作取消");
    EXPECT_FALSE(e.detail().has_value());
    EXPECT_EQ(e.local_code(), std::nullopt);
    EXPECT_EQ(e.wire_code(), std::nullopt);
    // Two errors built separately are equal when their contents are.
    EXPECT_EQ(e, TunClientError(TunErrorCode::cancelled, "这次连接已被新的操作取消"));
}

}  // namespace
}  // namespace zorl_tun
