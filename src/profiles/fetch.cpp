/*
 * Sends one GET for a subscription link and reduces the answer to the configuration text or a
 * FetchError. The short `download` builds its request with `request_for` and hands it to the
 * longer overload, which sends it and branches on the status. A 200 goes to `read_config`, a 429
 * to `retry_after_seconds`, and a status without a case of its own to `unexpected_status`. Both
 * body readers take the response piece by piece under their own byte limit, so the size of an
 * answer cannot make them buffer without bound.
 */
#include "src/profiles/fetch.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

#include "base/text.hpp"
#include "base/base64.hpp"

namespace zorl_cli::fetch {

namespace {

// "zorl:<token>" in base64, the credentials of the basic "authorization" header.
std::string basic_credentials(std::string_view token) {
    const std::string plain = fmt::format("{}:{}", subscription_url::user_name, token);
    return zorl::base::base64::encode(
        std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
}

// Status 200: the whole body, checked against the size limit and for UTF-8.
std::expected<std::string, FetchError> read_config(http_client::Response& resp) {
    // Fails before any body byte is read. The loop below counts for itself all the same, since an
    // answer may announce no length.
    if (const auto announced = resp.content_length(); announced && *announced > body_limit) {
        return std::unexpected(
            FetchError::other(fmt::format("配置过大（{} 字节，上限 {}）", *announced, body_limit)));
    }
    std::string body;
    for (;;) {
        // One byte more than the room left tells a body that is too large.
        const std::size_t room = body_limit - body.size();
        // With exactly 524288 bytes read, room is 0 and one byte is still asked for: an empty
        // piece then means the body just fits, a byte means it does not.
        auto piece = resp.read_some(std::min<std::size_t>(room + 1, 64 * 1024));
        if (!piece)
            return std::unexpected(FetchError::other(describe_request_error(piece.error())));
        if (piece->empty()) break;
        // Tested before the append, so body never grows past body_limit and the subtraction that
        // gives `room` cannot wrap around.
        if (piece->size() > room) {
            return std::unexpected(
                FetchError::other(fmt::format("配置过大（超过 {} 字节上限）", body_limit)));
        }
        body += *piece;
    }
    // Checked on the whole body, because a multi-byte character may be split between two pieces.
    if (!zorl::base::is_valid_utf8(body)) {
        return std::unexpected(FetchError::other("服务器返回的内容不是 UTF-8 文本"));
    }
    return body;
}

// Any other status: "同步失败（HTTP n）", with the first line of the error page when the
// first error_page_limit bytes of it are UTF-8 and hold one.
FetchError unexpected_status(http_client::Response& resp, std::string_view token) {
    std::string page;
    while (page.size() < error_page_limit) {
        auto piece = resp.read_some(error_page_limit - page.size());
        if (!piece || piece->empty()) break;  // a read failure ends reading quietly
        page += *piece;
    }
    std::string message = fmt::format("同步失败（HTTP {}）", resp.status());
    // A page cut at the limit in the middle of a character fails this test too; the message then
    // carries the status alone.
    if (zorl::base::is_valid_utf8(page)) {
        if (const auto line = first_line(page)) {
            // An error page that echoes the request must not put the secret into a message.
            const bool leaks =
                !token.empty() && (line->find(token) != std::string::npos ||
                                   line->find(basic_credentials(token)) != std::string::npos);
            if (!leaks) message += fmt::format("：{}", *line);
        }
    }
    return FetchError::other(std::move(message));
}

}  // namespace

http_client::Request request_for(const subscription_url::SubscriptionLink& link,
                                 std::chrono::milliseconds timeout) {
    http_client::Request req;
    req.method = "GET";
    req.url = subscription_url::display_base(link.url);
    req.headers = {{"Authorization", "Basic " + basic_credentials(link.token)}};
    req.timeout = timeout;
    return req;
}

std::expected<std::string, FetchError> download(const http_client::Client& client,
                                                const subscription_url::SubscriptionLink& link) {
    return download(client, request_for(link), link.token);
}

std::expected<std::string, FetchError> download(const http_client::Client& client,
                                                const http_client::Request& request,
                                                std::string_view token) {
    auto resp = client.send(request);
    if (!resp) return std::unexpected(FetchError::other(describe_request_error(resp.error())));
    switch (resp->status()) {
        case 200:
            return read_config(*resp);
        case 401:
            return std::unexpected(FetchError::unauthorized());
        case 403:
            return std::unexpected(FetchError::forbidden());
        case 429: {
            // A missing header and a value that is not a plain number end the same way:
            // rate_limited without seconds.
            const auto value = resp->header("retry-after");
            return std::unexpected(
                FetchError::rate_limited(value ? retry_after_seconds(*value) : std::nullopt));
        }
        default:
            return std::unexpected(unexpected_status(*resp, token));
    }
}

std::optional<std::uint64_t> retry_after_seconds(std::string_view value) {
    const bool visible = std::ranges::all_of(value, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u >= 32 && u <= 126) || u == '\t';
    });
    if (!visible) return std::nullopt;
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    // One sign at most is dropped: "+120" gives 120, "++1" fails in the digit loop, and a lone "+"
    // is caught by the emptiness test.
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, as unsigned overflow would wrap silently. For n =
        // 1844674407370955161 the digit 5 still fits (the 64-bit maximum), while 6 lowers the
        // quotient by one and is refused.
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

std::optional<std::string> first_line(std::string_view text) {
    while (true) {
        const std::size_t eol = text.find('\n');
        const std::string_view line = zorl::base::trim_unicode(text.substr(0, eol));
        if (!line.empty()) return std::string(zorl::base::take_chars(line, detail_line_limit));
        // Comes after the line was looked at, so a last line without a break still counts. "\r\n
        // Not found" passes over the blank first line and gives "Not found".
        if (eol == std::string_view::npos) return std::nullopt;
        text.remove_prefix(eol + 1);
    }
}

std::string describe_request_error(const http_client::RequestError& error) {
    // Timeout is asked first, so an error that answers yes to both questions is reported as a
    // timeout.
    if (error.is_timeout()) return "同步超时";
    if (error.is_connect()) return "连不上服务器";
    return "网络请求失败";
}

}  // namespace zorl_cli::fetch
