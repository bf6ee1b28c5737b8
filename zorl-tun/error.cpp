/*
 * Maps the error codes to their texts and back, and builds the client's error values from them.
 * One table indexed by enum value serves both directions, so JSON, wire decoding and error details
 * share one spelling. Local failures and refused replies store their code text under different
 * detail keys, and the two accessors read those keys back, so a caller can tell which side raised
 * the error.
 */
#include "zorl-tun/error.hpp"

#include "base/json_record.hpp"
#include "base/json_value.hpp"

namespace zorl_tun {
namespace {

// Indexed by the enum's numeric value, so the order must match TunErrorCode. A missing entry would
// still compile and leave an empty text at the end.
constexpr std::array<std::string_view, tun_error_code_count> kTexts = {
    "bad_request",      "config_too_large", "config_invalid",        "config_forbidden",
    "rule_set_missing", "runtime_missing",  "tun_start_failed",      "internal",
    "tun_denied",       "helper_missing",   "helper_install_failed", "helper_unavailable",
    "timeout",          "peer_unverified",  "transport_error",       "unsupported_platform",
    "cancelled",
};

std::optional<std::string> detail_text(const std::optional<nlohmann::json>& detail,
                                       std::string_view key) {
    if (!detail) return std::nullopt;
    const std::string* text = zorl::base::json::text_member(*detail, key);
    if (text == nullptr) return std::nullopt;
    return *text;
}

}  // namespace

std::string_view to_text(TunErrorCode code) {
    const auto i = static_cast<std::size_t>(code);
    // A value outside the enum yields an empty text instead of a read past the table.
    return i < kTexts.size() ? kTexts[i] : std::string_view{};
}

std::optional<TunErrorCode> tun_error_code_from_text(std::string_view text) {
    for (std::size_t i = 0; i < kTexts.size(); ++i) {
        if (kTexts[i] == text) return static_cast<TunErrorCode>(i);
    }
    return std::nullopt;
}

bool is_service_code(TunErrorCode code) {
    // Rests on the enum order: internal is 7, so values 0 to 7 pass and tun_denied, 8, does not.
    return static_cast<std::size_t>(code) <= static_cast<std::size_t>(TunErrorCode::internal);
}

TunErrorCode tun_error_code_from_wire(std::string_view text) {
    const auto code = tun_error_code_from_text(text);
    // A known text can still be turned down: "timeout" is in the table but is not a service code,
    // so it becomes tun_start_failed.
    return code && is_service_code(*code) ? *code : TunErrorCode::tun_start_failed;
}

bool json_read(zorl::base::json::Reader& r, TunErrorCode& out) {
    namespace json = zorl::base::json;
    constexpr std::string_view expected = "string or map";
    constexpr std::string_view single_key = "invalid value: map, expected map with a single key";
    const auto pick = [&](const std::string& text) {
        if (const auto code = tun_error_code_from_text(text)) {
            out = *code;
            return true;
        }
        return r.fail(json::unknown_variant(text, kTexts.data(), kTexts.size()));
    };
    if (r.peek() == json::Kind::object) {
        if (!r.begin_object(expected)) return false;
        std::string key;
        // next_key returns false both at the object's end and on a read error; r.ok() tells them
        // apart, so an earlier error is not overwritten.
        if (!r.next_key(key)) return r.ok() && r.fail(std::string(single_key));
        if (!pick(key)) return false;
        if (!r.take_null()) return r.ok() && r.fail_invalid_type("unit");
        if (r.next_key(key)) return r.fail(std::string(single_key));
        return r.ok();
    }
    json::Reader::Token t;
    if (!r.read_token(t)) return false;
    if (t.type != json::Kind::string) return r.fail_type(t, expected);
    return pick(t.text);
}

void json_write(zorl::base::json::Writer& w, const TunErrorCode& code) { w.string(to_text(code)); }

TunClientError TunClientError::local(TunErrorCode code, std::string message, std::string detail) {
    nlohmann::json d = nlohmann::json::object();
    d["local_code"] = std::string(to_text(code));
    d["detail"] = std::move(detail);
    return TunClientError(code, std::move(message), std::move(d));
}

TunClientError TunClientError::refused(const std::optional<std::string>& wire_code,
                                       const std::optional<std::string>& message) {
    const std::string text = wire_code.value_or("internal");
    nlohmann::json d = nlohmann::json::object();
    d["wire_code"] = text;
    // With wire code "foo" the error's code is tun_start_failed, while the detail still holds
    // "foo".
    return TunClientError(tun_error_code_from_wire(text),
                          message.value_or("特权服务拒绝了这次请求"), std::move(d));
}

std::optional<std::string> TunClientError::local_code() const {
    return detail_text(detail_, "local_code");
}
std::optional<std::string> TunClientError::wire_code() const {
    return detail_text(detail_, "wire_code");
}

}  // namespace zorl_tun
