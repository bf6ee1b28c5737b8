// The helper wire protocol between the client and the privileged service: one
// length-prefixed JSON request per connection and at most one reply, and the records
// that a successful reply carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_record.hpp"
#include "zorl-tun/error.hpp"

namespace zorl_tun {

// ---------------------------------------------------------------- frames

// Largest frame body, shared by the reader and the writer on both sides (2 MiB).
inline constexpr std::size_t max_frame_len = 2'097'152;

// The failure of a byte-stream operation.
struct IoError {
    enum class Kind {
        invalid_data,    // a frame length out of range
        unexpected_eof,  // "failed to fill whole buffer"
        write_zero,      // "failed to write whole buffer"
        interrupted,     // the call may simply be repeated
        timed_out,
        other,
    };
    Kind kind = Kind::other;
    std::string message;

    const std::string& text() const { return message; }
    bool operator==(const IoError&) const = default;
};

// The byte stream that frames travel on (a pipe connection).
class ByteStream {
  public:
    virtual ~ByteStream() = default;
    // Reads at most `buffer.size()` bytes; 0 means the stream has ended.
    virtual std::expected<std::size_t, IoError> read(std::span<char> buffer) = 0;
    // Writes at most `data.size()` bytes and reports how many it took.
    virtual std::expected<std::size_t, IoError> write(std::span<const char> data) = 0;
};

namespace frame {

// Reads one frame: a 4-byte little-endian length N (1 to max_frame_len), then N body
// bytes, which it returns unchecked. A length out of range fails with invalid_data
// ("帧长度 {N} 超出上限 2097152") before any body byte is read.
std::expected<std::string, IoError> read(ByteStream& stream);

// Writes the length and the body. A body longer than max_frame_len fails with
// invalid_data before anything is written.
std::expected<void, IoError> write(ByteStream& stream, std::string_view body);

}  // namespace frame

// ---------------------------------------------------------------- envelope

// What the client asks the service.
struct Request {
    enum class Method { start, stop, status };
    Method method = Method::status;
    std::string config;  // the kernel configuration text; start only

    static Request start(std::string config) { return {Method::start, std::move(config)}; }
    static Request stop() { return {Method::stop, {}}; }
    static Request status() { return {Method::status, {}}; }
    bool operator==(const Request&) const = default;
};

// The reply envelope. Absent members are left out on the wire; a result that is
// present and null is written as null.
struct Response {
    bool ok = false;
    std::optional<std::string> code;
    std::optional<std::string> message;
    std::optional<nlohmann::json> detail;
    std::optional<nlohmann::json> result;

    // A success carrying `result` (JSON null for the stop reply).
    static Response success(nlohmann::json result);
    // A refusal with its code and message.
    static Response refusal(TunErrorCode code, std::string message);

    // The client's reading: the result (JSON null when absent) when `ok`, else the
    // refusal as a TunClientError (see TunClientError::refused); the reply's own
    // detail is not used.
    std::expected<nlohmann::json, TunClientError> into_result() const;

    bool operator==(const Response&) const = default;
};

// Reading a Response: object form by name, or array form by position (`ok`, then the
// others, which may be left off from the end); null counts as absent.
inline auto json_record(zorl::base::json::Tag<Response>) {
    namespace json = zorl::base::json;
    return json::record<Response>(
               "struct Response", json::field("ok", &Response::ok),
               json::field("code", &Response::code).or_default(std::nullopt),
               json::field("message", &Response::message).or_default(std::nullopt),
               json::field("detail", &Response::detail).or_default(std::nullopt),
               json::field("result", &Response::result).or_default(std::nullopt))
        .with_array_form();
}

namespace protocol {

// The request as compact JSON: {"method":"status"}, {"method":"start","config":"..."}.
// Fails when the configuration text is not valid UTF-8.
std::expected<std::string, std::string> write_request(const Request& request);

// The client's reading of a reply body (one JSON value nested at most 128 levels).
std::expected<Response, zorl::base::json::Error> read_response(std::string_view body);

// The service's reading of a request body: the request, or the refusal text that
// goes back with the code bad_request.
std::expected<Request, std::string> parse_request(std::string_view body);

// The service's reply body.
std::string write_response(const Response& response);

}  // namespace protocol

// ---------------------------------------------------------------- reply records

// The kernel's local controller.
struct ClashApi {
    std::string addr;    // "127.0.0.1:{port}"
    std::string secret;  // the controller secret of this start
    bool operator==(const ClashApi&) const = default;
};

// The helper's report on DNS hijacking (read only; nothing in this system writes it).
struct DnsHijack {
    bool applied = false;
    std::optional<std::string> reason;
    bool operator==(const DnsHijack&) const = default;
};

// The service's last error.
struct TunErrorRecord {
    TunErrorCode code = TunErrorCode::internal;
    std::string message;
    std::string at;  // RFC 3339 text, kept as received
    bool operator==(const TunErrorRecord&) const = default;
};

// The result of a successful start.
struct StartReply {
    std::uint32_t pid = 0;
    ClashApi clash_api;
    std::string since;  // RFC 3339 text, kept as received
    DnsHijack dns_hijack;
    bool operator==(const StartReply&) const = default;
};

// The result of a status request.
struct TunSnapshot {
    bool running = false;
    std::optional<std::uint32_t> pid;
    std::optional<ClashApi> clash_api;
    std::optional<std::string> since;
    std::optional<TunErrorRecord> last_error;
    DnsHijack dns_hijack;
    std::optional<std::string> helper_build;
    std::optional<std::string> helper_version;
    bool operator==(const TunSnapshot&) const = default;
};

inline auto json_record(zorl::base::json::Tag<ClashApi>) {
    namespace json = zorl::base::json;
    return json::record<ClashApi>("struct ClashApi", json::field("addr", &ClashApi::addr),
                                  json::field("secret", &ClashApi::secret))
        .with_array_form();
}

inline auto json_record(zorl::base::json::Tag<DnsHijack>) {
    namespace json = zorl::base::json;
    return json::record<DnsHijack>("struct DnsHijack", json::field("applied", &DnsHijack::applied),
                                   json::field("reason", &DnsHijack::reason))
        .with_array_form();
}

inline auto json_record(zorl::base::json::Tag<TunErrorRecord>) {
    namespace json = zorl::base::json;
    return json::record<TunErrorRecord>("struct TunErrorRecord",
                                        json::field("code", &TunErrorRecord::code),
                                        json::field("message", &TunErrorRecord::message),
                                        json::field("at", &TunErrorRecord::at))
        .with_array_form();
}

inline auto json_record(zorl::base::json::Tag<StartReply>) {
    namespace json = zorl::base::json;
    return json::record<StartReply>(
               "struct StartReply", json::field("pid", &StartReply::pid),
               json::field("clash_api", &StartReply::clash_api),
               json::field("since", &StartReply::since),
               json::field("dns_hijack", &StartReply::dns_hijack).or_default(DnsHijack{}))
        .with_array_form();
}

inline auto json_record(zorl::base::json::Tag<TunSnapshot>) {
    namespace json = zorl::base::json;
    return json::record<TunSnapshot>(
               "struct TunSnapshot", json::field("running", &TunSnapshot::running),
               json::field("pid", &TunSnapshot::pid),
               json::field("clash_api", &TunSnapshot::clash_api),
               json::field("since", &TunSnapshot::since),
               json::field("last_error", &TunSnapshot::last_error),
               json::field("dns_hijack", &TunSnapshot::dns_hijack).or_default(DnsHijack{}),
               json::field("helper_build", &TunSnapshot::helper_build).or_default(std::nullopt),
               json::field("helper_version", &TunSnapshot::helper_version).or_default(std::nullopt))
        .with_array_form();
}

namespace protocol {

// The client's reading of a successful reply's result value.
std::expected<StartReply, zorl::base::json::Error> read_start_result(const nlohmann::json& result);
std::expected<TunSnapshot, zorl::base::json::Error> read_status_result(
    const nlohmann::json& result);

// The results as the service writes them: objects whose members the writer emits in
// ascending order of their names; dns_hijack, helper_build and helper_version are
// never written.
//   start:  {"clash_api":{"addr","secret"},"pid","since"}
//   status: {"clash_api","last_error","pid","running","since"} (null members when not running)
nlohmann::json start_result(const StartReply& reply);
nlohmann::json status_result(const TunSnapshot& snapshot);
nlohmann::json error_record(const TunErrorRecord& record);

}  // namespace protocol

}  // namespace zorl_tun
