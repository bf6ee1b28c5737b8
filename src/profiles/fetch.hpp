// Subscription download: one authenticated GET of the configuration a subscription link
// stands for, with firm limits on time and size and a small set of outcomes.
//
// The request goes to the link's display form (https://<host label>/v1/mobile/profile)
// with the token only in the "authorization" header (basic authentication, user "zorl").
// Redirects are never followed (the shared client hands them back), so the credentials
// reach no host but the link's own. No result text holds the token, and nothing here logs.
//
// `download` blocks the calling thread until the answer is complete or the request's time
// limit ran out; callers run it on a task of the runtime. Several downloads may run at
// once over the one shared client.
//
//     auto body = fetch::download(state.http, link);
//     if (!body && body.error().kind == fetch::FetchError::Kind::rate_limited) ...
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "src/net/http_client.hpp"
#include "src/profiles/subscription_url.hpp"

namespace zorl_cli::fetch {

// Whole request: connecting, sending, waiting and reading the body.
inline constexpr std::chrono::milliseconds request_time_limit{20'000};
// Largest configuration accepted, announced or read.
inline constexpr std::size_t body_limit = 524288;
// Most that is read of the body of an unexpected answer.
inline constexpr std::size_t error_page_limit = 2048;
// Longest detail line (in characters) taken from an error page.
inline constexpr std::size_t detail_line_limit = 200;

struct FetchError {
    enum class Kind {
        unauthorized,  // 401
        forbidden,     // 403
        rate_limited,  // 429, with the seconds of a plain-number "retry-after"
        other,         // everything else; `message` is a complete user text
    };

    Kind kind = Kind::other;
    std::optional<std::uint64_t> retry_after;  // rate_limited only
    std::string message;                       // other only

    static FetchError unauthorized() { return {Kind::unauthorized, std::nullopt, {}}; }
    static FetchError forbidden() { return {Kind::forbidden, std::nullopt, {}}; }
    static FetchError rate_limited(std::optional<std::uint64_t> seconds) {
        return {Kind::rate_limited, seconds, {}};
    }
    static FetchError other(std::string message) {
        return {Kind::other, std::nullopt, std::move(message)};
    }

    bool operator==(const FetchError&) const = default;
};

// Downloads the configuration of the link: the body text exactly as received (valid UTF-8,
// at most body_limit bytes), or what went wrong.
std::expected<std::string, FetchError> download(const http_client::Client& client,
                                                const subscription_url::SubscriptionLink& link);

// The request `download` sends for the link: GET of the display form, the basic
// "authorization" header, the given time limit.
http_client::Request request_for(const subscription_url::SubscriptionLink& link,
                                 std::chrono::milliseconds timeout = request_time_limit);

// Sends a prepared request and turns the answer into the download's result. `token` is the
// secret the request carries; a detail line of an error page that holds it is left out.
std::expected<std::string, FetchError> download(const http_client::Client& client,
                                                const http_client::Request& request,
                                                std::string_view token);

// The seconds of a "retry-after" value when it is a plain unsigned 64-bit decimal number
// (visible ASCII and tabs only, blanks around it and a leading "+" allowed); none otherwise.
std::optional<std::uint64_t> retry_after_seconds(std::string_view value);

// The first line (split at "\n", a "\r" before it belongs to the break) that is not empty
// once Unicode white space is removed from both ends: trimmed and cut to its first
// detail_line_limit characters. None when every line is empty.
std::optional<std::string> first_line(std::string_view text);

// "同步超时" when the request ran out of time, "连不上服务器" when no connection could be
// made, "网络请求失败" for anything else.
std::string describe_request_error(const http_client::RequestError& error);

}  // namespace zorl_cli::fetch
