/*
 * Encodes and decodes the messages exchanged with the helper. The frame functions move one
 * length-prefixed body over a byte stream, and the protocol functions turn requests and responses
 * into JSON bodies and back. A body from write_request has the form that parse_request accepts,
 * and write_response and read_response pair up in the same way. The record builders and readers
 * handle the value carried inside a successful response, which into_result takes out, turning a
 * refusal into a client error.
 */
#include "zorl-tun/protocol.hpp"

#include <fmt/format.h>

#include <array>

#include "base/text.hpp"

namespace zorl_tun {

namespace json = zorl::base::json;

// ---------------------------------------------------------------- frames

namespace frame {
namespace {

IoError length_error(std::size_t length) {
    return IoError{IoError::Kind::invalid_data,
                   fmt::format("帧长度 {} 超出上限 {}", length, max_frame_len)};
}

// Fills the whole buffer, repeating interrupted calls.
std::expected<void, IoError> read_exact(ByteStream& stream, std::span<char> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const auto n = stream.read(buffer.subspan(filled));
        if (!n) {
            if (n.error().kind == IoError::Kind::interrupted) continue;
            return std::unexpected(n.error());
        }
        // Zero bytes means the stream ended before the buffer was full; without this return the
        // loop could spin forever.
        if (*n == 0)
            return std::unexpected(
                IoError{IoError::Kind::unexpected_eof, "failed to fill whole buffer"});
        // A count larger than the remaining space cannot be true; accepting it would end the loop
        // and pass the buffer off as filled.
        if (*n > buffer.size() - filled)
            return std::unexpected(
                IoError{IoError::Kind::other, "stream reported more bytes than were asked for"});
        filled += *n;
    }
    return {};
}

// Writes every byte, repeating interrupted calls.
std::expected<void, IoError> write_all(ByteStream& stream, std::span<const char> data) {
    std::size_t taken = 0;
    while (taken < data.size()) {
        const auto n = stream.write(data.subspan(taken));
        if (!n) {
            if (n.error().kind == IoError::Kind::interrupted) continue;
            return std::unexpected(n.error());
        }
        // A stream that takes nothing would otherwise keep this loop running without progress.
        if (*n == 0)
            return std::unexpected(
                IoError{IoError::Kind::write_zero, "failed to write whole buffer"});
        if (*n > data.size() - taken)
            return std::unexpected(
                IoError{IoError::Kind::other, "stream reported more bytes than were offered"});
        taken += *n;
    }
    return {};
}

}  // namespace

std::expected<std::string, IoError> read(ByteStream& stream) {
    std::array<char, 4> prefix{};
    if (auto r = read_exact(stream, prefix); !r) return std::unexpected(r.error());
    // The prefix is little-endian: bytes 2C 01 00 00 give 44 + 1 * 256 = 300. The unsigned char
    // casts matter where char is signed, since a byte of 0x80 or above would otherwise extend its
    // sign bit into the higher bytes.
    const std::uint32_t length =
        static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[0])) |
        static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[1])) << 8 |
        static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[2])) << 16 |
        static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[3])) << 24;
    // The length comes from the peer, so it is checked before it sizes the allocation; a zero
    // length is refused as well, with the same error text.
    if (length == 0 || length > max_frame_len) return std::unexpected(length_error(length));
    std::string body(length, '\0');
    if (auto r = read_exact(stream, body); !r) return std::unexpected(r.error());
    return body;
}

std::expected<void, IoError> write(ByteStream& stream, std::string_view body) {
    // Checked before the narrowing to 32 bits, which could otherwise cut a huge size down to a
    // small, wrong prefix.
    if (body.size() > max_frame_len) return std::unexpected(length_error(body.size()));
    const auto n = static_cast<std::uint32_t>(body.size());
    const std::array<char, 4> prefix = {
        static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
        static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
    // The prefix and the body are separate writes, so a failure in the second can leave an
    // incomplete frame on the stream.
    if (auto r = write_all(stream, prefix); !r) return r;
    return write_all(stream, body);
}

}  // namespace frame

// ---------------------------------------------------------------- envelope

Response Response::success(nlohmann::json result) {
    Response r;
    r.ok = true;
    r.result = std::move(result);
    return r;
}

Response Response::refusal(TunErrorCode code, std::string message) {
    Response r;
    r.ok = false;
    // Stored as text, so into_result maps it back by the wire rule: a code beyond internal, such
    // as timeout, would come out as tun_start_failed.
    r.code = std::string(to_text(code));
    r.message = std::move(message);
    return r;
}

std::expected<nlohmann::json, TunClientError> Response::into_result() const {
    // A success without a result is passed on as JSON null, so the caller still gets a value.
    if (ok) return result.value_or(nlohmann::json(nullptr));
    return std::unexpected(TunClientError::refused(code, message));
}

namespace protocol {
namespace {

std::string_view method_text(Request::Method m) {
    switch (m) {
        case Request::Method::start:
            return "start";
        case Request::Method::stop:
            return "stop";
        case Request::Method::status:
            return "status";
    }
    // Needed because an enum object can hold a value that no case names; such a request goes out
    // as status, without a config.
    return "status";
}

std::string_view type_name(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::boolean:
            return "bool";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            return "number";
        case nlohmann::json::value_t::array:
            return "array";
        case nlohmann::json::value_t::object:
            return "object";
        case nlohmann::json::value_t::string:
            return "string";
        default:
            return "null";
    }
}

}  // namespace

std::expected<std::string, std::string> write_request(const Request& request) {
    // config is written for start alone, so the other methods skip the check. Text that is not
    // UTF-8 is refused here, before it reaches the JSON writer.
    if (request.method == Request::Method::start && !zorl::base::is_valid_utf8(request.config))
        return std::unexpected(std::string("配置文本不是合法的 UTF-8"));
    json::Writer w;
    w.begin_object();
    w.field("method", method_text(request.method));
    if (request.method == Request::Method::start) w.field("config", request.config);
    w.end_object();
    return w.take();
}

std::expected<Response, json::Error> read_response(std::string_view body) {
    return json::from_text<Response>(body, json::max_depth);
}

std::expected<Request, std::string> parse_request(std::string_view body) {
    const auto parsed = json::parse(body, json::max_depth);
    if (!parsed)
        return std::unexpected(fmt::format("请求不是合法 JSON：{}", parsed.error().text()));
    const nlohmann::json& v = *parsed;
    if (!v.is_object()) return std::unexpected(std::string("请求必须是一个 JSON 对象"));
    // Members are kept in ascending byte order of their names, a repeated name once.
    for (const auto& [key, value] : v.items()) {
        // Unknown names are refused before method is looked at, and the first in byte order is the
        // one reported: {"zeta":1,"alpha":2} names alpha.
        if (key != "method" && key != "config")
            return std::unexpected(fmt::format("信封不允许字段 {}", key));
    }
    const auto method = v.find("method");
    if (method == v.end() || !method->is_string())
        return std::unexpected(std::string("缺少 method"));
    const std::string& name = method->get_ref<const std::string&>();
    const auto config = v.find("config");
    // A null config counts as absent: {"method":"stop","config":null} is accepted, while start
    // with null gets the missing-config error instead of the wrong-type one.
    const bool has_config = config != v.end() && !config->is_null();
    if (name == "start") {
        if (!has_config) return std::unexpected(std::string("start 缺少 config 文本"));
        if (!config->is_string())
            return std::unexpected(
                fmt::format("config 必须是字符串（配置文本），收到 {}", type_name(*config)));
        return Request::start(config->get<std::string>());
    }
    if (name == "stop" || name == "status") {
        if (has_config) return std::unexpected(fmt::format("{} 不接受 config", name));
        return name == "stop" ? Request::stop() : Request::status();
    }
    // ping is refused like other unknown methods, but its message points the caller to status.
    if (name == "ping")
        return std::unexpected(
            std::string("未知 method：ping（发布构建不提供探活方法，请用 status）"));
    return std::unexpected(fmt::format("未知 method：{}", name));
}

std::string write_response(const Response& response) {
    json::Writer w;
    w.begin_object();
    w.field("ok", response.ok);
    // Absent members are left out, not written as null.
    if (response.code) w.field("code", *response.code);
    if (response.message) w.field("message", *response.message);
    if (response.detail) w.field("detail", *response.detail);
    if (response.result) w.field("result", *response.result);
    w.end_object();
    return w.take();
}

// ---------------------------------------------------------------- reply records

std::expected<StartReply, json::Error> read_start_result(const nlohmann::json& result) {
    return json::from_value<StartReply>(result);
}

std::expected<TunSnapshot, json::Error> read_status_result(const nlohmann::json& result) {
    return json::from_value<TunSnapshot>(result);
}

namespace {

nlohmann::json clash_api_object(const ClashApi& api) {
    nlohmann::json o = nlohmann::json::object();
    o["addr"] = api.addr;
    o["secret"] = api.secret;
    return o;
}

// make runs only when a value is present, so it can take the bare type; otherwise the result is
// JSON null.
template <class T, class F>
nlohmann::json or_null(const std::optional<T>& v, F&& make) {
    return v ? make(*v) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json error_record(const TunErrorRecord& record) {
    nlohmann::json o = nlohmann::json::object();
    o["at"] = record.at;
    o["code"] = std::string(to_text(record.code));
    o["message"] = record.message;
    return o;
}

nlohmann::json start_result(const StartReply& reply) {
    nlohmann::json o = nlohmann::json::object();
    o["clash_api"] = clash_api_object(reply.clash_api);
    o["pid"] = reply.pid;
    o["since"] = reply.since;
    return o;
}

// Unlike the envelope's optional members, absent values here are written as null, so the five keys
// are present whatever the state. A snapshot with running false and no optional value set gives
// {"clash_api":null,"last_error":null,"pid":null,"running":false,"since":null}.
nlohmann::json status_result(const TunSnapshot& s) {
    nlohmann::json o = nlohmann::json::object();
    o["clash_api"] = or_null(s.clash_api, clash_api_object);
    o["last_error"] = or_null(s.last_error, error_record);
    o["pid"] = or_null(s.pid, [](std::uint32_t pid) { return nlohmann::json(pid); });
    o["running"] = s.running;
    o["since"] = or_null(s.since, [](const std::string& t) { return nlohmann::json(t); });
    return o;
}

}  // namespace protocol

}  // namespace zorl_tun
