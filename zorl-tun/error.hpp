// The error codes of the helper protocol and the error of the client's TUN layer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorl::base::json {
class Reader;
class Writer;
}  // namespace zorl::base::json

namespace zorl_tun {

// The closed set of codes, in this order. On the wire and in JSON each is its
// snake_case text (to_text). The service sends only bad_request to internal.
enum class TunErrorCode : std::uint8_t {
    bad_request,
    config_too_large,
    config_invalid,
    config_forbidden,
    rule_set_missing,
    runtime_missing,
    tun_start_failed,
    internal,
    tun_denied,
    helper_missing,
    helper_install_failed,
    helper_unavailable,
    timeout,
    peer_unverified,
    transport_error,
    unsupported_platform,
    cancelled,
};

inline constexpr std::size_t tun_error_code_count = 17;

// Every code, in the order above.
inline constexpr std::array<TunErrorCode, tun_error_code_count> all_tun_error_codes = {
    TunErrorCode::bad_request,
    TunErrorCode::config_too_large,
    TunErrorCode::config_invalid,
    TunErrorCode::config_forbidden,
    TunErrorCode::rule_set_missing,
    TunErrorCode::runtime_missing,
    TunErrorCode::tun_start_failed,
    TunErrorCode::internal,
    TunErrorCode::tun_denied,
    TunErrorCode::helper_missing,
    TunErrorCode::helper_install_failed,
    TunErrorCode::helper_unavailable,
    TunErrorCode::timeout,
    TunErrorCode::peer_unverified,
    TunErrorCode::transport_error,
    TunErrorCode::unsupported_platform,
    TunErrorCode::cancelled,
};

// The code's text on the wire, e.g. "bad_request".
std::string_view to_text(TunErrorCode code);

// The code whose text is exactly `text` (byte for byte, case-sensitive), among all seventeen.
std::optional<TunErrorCode> tun_error_code_from_text(std::string_view text);

// True for the eight codes that the service sends (bad_request to internal).
bool is_service_code(TunErrorCode code);

// The code of a refused reply's `code` text: one of the eight service codes by exact
// match; any other text is tun_start_failed.
TunErrorCode tun_error_code_from_wire(std::string_view text);

// A code in JSON: its text; reading also accepts an object whose single member is
// named by the text and holds null. Other texts are refused as an unknown variant.
bool json_read(zorl::base::json::Reader& reader, TunErrorCode& out);
void json_write(zorl::base::json::Writer& writer, const TunErrorCode& code);

// The error of every TUN backend and TUN session operation of the client.
// Its text form is the message.
class TunClientError {
  public:
    TunClientError(TunErrorCode code, std::string message,
                   std::optional<nlohmann::json> detail = std::nullopt)
        : code_(code), message_(std::move(message)), detail_(std::move(detail)) {}

    // A failure that the client made itself: detail {"detail": detail, "local_code": code text}.
    static TunClientError local(TunErrorCode code, std::string message, std::string detail);

    // A reply of the service that refused the request, from its `code` and `message`
    // members (absent when the reply had none). The code text ("internal" when absent)
    // is kept as received in detail {"wire_code": text}; the message defaults to
    // "特权服务拒绝了这次请求".
    static TunClientError refused(const std::optional<std::string>& wire_code,
                                  const std::optional<std::string>& message);

    TunErrorCode code() const { return code_; }
    const std::string& message() const { return message_; }
    const std::optional<nlohmann::json>& detail() const { return detail_; }

    // The text members of the detail object, when present.
    std::optional<std::string> local_code() const;
    std::optional<std::string> wire_code() const;

    // The text form: the message.
    const std::string& what() const { return message_; }

    bool operator==(const TunClientError&) const = default;

  private:
    TunErrorCode code_;
    std::string message_;
    std::optional<nlohmann::json> detail_;
};

}  // namespace zorl_tun
