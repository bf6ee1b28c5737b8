/*
 * Talks HTTP to a kernel's controller and turns each outcome into a bool, a value or an error
 * text. The requests of ping, get_json and put are all built by one helper, which joins address
 * and path and adds the bearer header. Reading a group goes through get_json, so it shares that
 * function's order of checks: transport, then status, then body, then JSON. read_selector sends
 * nothing and only searches a listing that was already parsed. No state is kept between calls;
 * client, address and secret come in with each one.
 */
#include "src/connection/controller.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace zorl_cli::controller {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Compares against fixed ASCII ranges, so the locale plays no part and the bytes of a multi-byte
// UTF-8 character, all 0x80 or above, give false and end up escaped.
bool is_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The high four bits come first, then the low four: 0x2F gives index 2 and index 15, so "%2F". The
// parameter must be unsigned, since a negative char shifted right would index before the start of
// the table.
void append_escaped(std::string& out, unsigned char c) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

// Returns an empty view for a status outside the table, which status_text relies on to choose its
// placeholder. The views point at string literals, so they stay valid after the return.
std::string_view reason_phrase(int status) {
    struct Phrase {
        int status;
        std::string_view text;
    };
    static constexpr Phrase kPhrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& p : kPhrases)
        if (p.status == status) return p.text;
    return {};
}

// The path is appended to the address with nothing in between and no escaping, so it must start
// with "/" and have its segments already encoded.
http_client::Request request(std::string_view method, std::string_view addr,
                             std::string_view secret, std::string_view path,
                             std::chrono::milliseconds limit) {
    http_client::Request req;
    req.method = std::string(method);
    req.url = fmt::format("http://{}{}", addr, path);
    req.headers.push_back(authorization(secret));
    req.timeout = limit;
    return req;
}

// Encoding keeps a "/" inside a group name from splitting the path: "a/b" becomes
// "/proxies/a%2Fb".
std::string group_path(std::string_view group) { return "/proxies/" + encode_segment(group); }

}  // namespace

std::string encode_segment(std::string_view text) {
    std::string out;
    // Only a lower bound: an escaped byte takes three characters, so the string may still grow.
    out.reserve(text.size());
    for (const char ch : text) {
        // Plain char may be signed; the cast gives bytes from 0x80 up their values 128 to 255
        // before they are tested and split into digits.
        const auto c = static_cast<unsigned char>(ch);
        if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += ch;
        else
            append_escaped(out, c);
    }
    return out;
}

// Not interchangeable with encode_segment: here "~" is escaped and "*" stays. A literal plus is
// escaped so that it can't be read as a blank: "a+b c" becomes "a%2Bb+c".
std::string encode_query_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '*')
            out += ch;
        else if (c == ' ')
            out += '+';
        else
            append_escaped(out, c);
    }
    return out;
}

std::string status_text(int status) {
    const std::string_view phrase = reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

http_client::Header authorization(std::string_view secret) {
    return {"Authorization", "Bearer " + std::string(secret)};
}

bool ping(const http_client::Client& http, std::string_view addr, std::string_view secret,
          std::chrono::milliseconds limit) {
    auto resp = http.send(request("GET", addr, secret, "/version", limit));
    // A transport error, including one from a missed limit, gives false just like a non-2xx
    // status. The body isn't read, so its content has no say.
    return resp && resp->status() >= 200 && resp->status() <= 299;
}

std::expected<nlohmann::json, std::string> get_json(const http_client::Client& http,
                                                    std::string_view addr, std::string_view secret,
                                                    std::string_view path,
                                                    std::chrono::milliseconds limit) {
    auto resp = http.send(request("GET", addr, secret, path, limit));
    if (!resp) return std::unexpected("控制口不可达：" + resp.error().message);
    // The status is checked before the body is read, so an error answer is reported by its status
    // even if its body is not JSON.
    if (resp->status() < 200 || resp->status() > 299)
        return std::unexpected("控制口返回 HTTP " + status_text(resp->status()));
    // The read is capped at kBodyLimit, 16 MiB; a failed read is reported apart from an
    // unreachable controller.
    auto body = resp->read_all(kBodyLimit);
    if (!body) return std::unexpected("控制口返回读不出来：" + body.error().message);
    try {
        return nlohmann::json::parse(*body);
    } catch (const nlohmann::json::parse_error& e) {
        return std::unexpected(std::string("控制口返回的不是 JSON：") + e.what());
    }
}

std::expected<std::optional<std::string>, std::string> get(const http_client::Client& http,
                                                           std::string_view addr,
                                                           std::string_view secret,
                                                           std::string_view group,
                                                           std::chrono::milliseconds limit) {
    auto doc = get_json(http, addr, secret, group_path(group), limit);
    if (!doc) return std::unexpected(std::move(doc.error()));
    // A 2xx answer of another JSON shape is a success without a value, not an error, so callers
    // must test both the expected and the optional inside it.
    if (!doc->is_object()) return std::optional<std::string>();
    const auto now = doc->find("now");
    if (now == doc->end() || !now->is_string()) return std::optional<std::string>();
    return std::optional<std::string>(now->get<std::string>());
}

std::expected<void, std::string> put(const http_client::Client& http, std::string_view addr,
                                     std::string_view secret, std::string_view group,
                                     std::string_view member, std::chrono::milliseconds limit) {
    auto req = request("PUT", addr, secret, group_path(group), limit);
    req.headers.push_back({"Content-Type", "application/json"});
    // A member name that is not UTF-8 is written with replacement characters rather than
    // failing the writer.
    req.body = nlohmann::json{{"name", std::string(member)}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto resp = http.send(req);
    if (!resp) return std::unexpected("控制口不可达：" + resp.error().message);
    // Success rests on the status alone; the answer's body is not looked at, nor is the group read
    // back.
    if (resp->status() < 200 || resp->status() > 299)
        return std::unexpected("控制口返回 HTTP " + status_text(resp->status()));
    return {};
}

std::optional<std::pair<std::string, std::optional<std::string>>> read_selector(
    const nlohmann::json& proxies, std::string_view type) {
    // Needed before the loop because items() also walks arrays, giving their indexes as keys.
    if (!proxies.is_object()) return std::nullopt;
    // nlohmann::json keeps object members in ascending byte order of key.
    for (const auto& [key, value] : proxies.items()) {
        if (!value.is_object()) continue;
        const auto t = value.find("type");
        // The string check has to come before get_ref, which throws on a value of another type; an
        // entry without a usable type is skipped and the search goes on.
        if (t == value.end() || !t->is_string()) continue;
        if (!zorl::base::ascii_iequals(t->get_ref<const std::string&>(), type)) continue;
        std::optional<std::string> now;
        if (const auto n = value.find("now"); n != value.end() && n->is_string())
            now = n->get<std::string>();
        // The first match ends the search even if it has no "now". Key and value are copies, so
        // the result doesn't depend on the listing's lifetime.
        return std::pair{key, std::move(now)};
    }
    return std::nullopt;
}

}  // namespace zorl_cli::controller
