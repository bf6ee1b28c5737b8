// Requests against a running kernel's controller (sing-box's Clash API on a loopback port,
// protected by a per-run secret): liveness, reading and selecting a group's member, and
// picking the switchable group out of a group listing. No operation retries, logs or
// changes any state; failures are plain texts for the caller's messages.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/net/http_client.hpp"

namespace zorl_cli::controller {

// The time limits of the requests, each for the whole request.
inline constexpr std::chrono::milliseconds kPingLimit{1000};
inline constexpr std::chrono::milliseconds kGroupLimit{3000};

// A tag as exactly one UTF-8 path segment: every byte outside letters, digits, "-", ".",
// "_" and "~" becomes "%" and two upper-case hexadecimal digits.
std::string encode_segment(std::string_view text);
// A query value as a form value: letters, digits, "-", ".", "_", "*" stay, a blank becomes
// "+", every other byte "%XX".
std::string encode_query_value(std::string_view text);

// "404 Not Found": the status, a blank and its standard reason phrase, or
// "<unknown status code>" in place of the phrase.
std::string status_text(int status);

// The bearer authorisation header of every controller request.
http_client::Header authorization(std::string_view secret);

// GET http://{addr}/version: true exactly for a 2xx answer within the limit.
bool ping(const http_client::Client& http, std::string_view addr, std::string_view secret,
          std::chrono::milliseconds limit = kPingLimit);

// GET http://{addr}/proxies/{group}: the group's "now" when it is a text, nothing
// otherwise; errors "控制口不可达：{}", "控制口返回 HTTP {}", "控制口返回读不出来：{}",
// "控制口返回的不是 JSON：{}".
std::expected<std::optional<std::string>, std::string> get(
    const http_client::Client& http, std::string_view addr, std::string_view secret,
    std::string_view group, std::chrono::milliseconds limit = kGroupLimit);

// PUT http://{addr}/proxies/{group} with {"name":member}: success for any 2xx answer;
// errors "控制口不可达：{}", "控制口返回 HTTP {}".
std::expected<void, std::string> put(const http_client::Client& http, std::string_view addr,
                                     std::string_view secret, std::string_view group,
                                     std::string_view member,
                                     std::chrono::milliseconds limit = kGroupLimit);

// The first member of a listing's "proxies" object, in ascending byte order of key, whose
// "type" equals `type` with ASCII letters compared without regard to case; its key and its
// "now" when that is a text.
std::optional<std::pair<std::string, std::optional<std::string>>> read_selector(
    const nlohmann::json& proxies, std::string_view type);

// A GET whose 2xx answer is read as JSON: the parsed body, or the error texts of `get`.
// `path` is sent as given (callers encode their segments).
std::expected<nlohmann::json, std::string> get_json(const http_client::Client& http,
                                                    std::string_view addr, std::string_view secret,
                                                    std::string_view path,
                                                    std::chrono::milliseconds limit);

// The most a controller answer may hold before it counts as unreadable.
inline constexpr std::size_t kBodyLimit = 16u << 20;

}  // namespace zorl_cli::controller
