// The updater's own HTTPS requests (not the client's shared HTTP client): WinHTTP with the
// system's default proxy handling, certificates checked against the Windows trusted roots,
// the updater's own user agent, a limit on connecting and on each wait for data, and no
// limit on the whole transfer. Plain HTTP is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorl_cli::update::http {

struct Limits {
    std::chrono::milliseconds connect{30'000};
    std::chrono::milliseconds wait{60'000};  // each wait for the reply or for body data
};

struct ResponseHead {
    int status = 0;
    std::optional<std::uint64_t> content_length;  // none when absent or unreadable
};

// What the caller does with the reply: a failure text stops the transfer.
using HeadHandler = std::function<std::expected<void, std::string>(const ResponseHead&)>;
using DataHandler = std::function<std::expected<void, std::string>(std::string_view chunk)>;

// "zorl-cli-updater/<version>"
std::string user_agent();

// Sends GET `url` (HTTPS only) with the header Accept `accept`, hands the status and
// announced length to `on_head` and then each received piece of the body to `on_data`.
std::expected<void, std::string> get(std::string_view url, std::string_view accept,
                                     const Limits& limits, const HeadHandler& on_head,
                                     const DataHandler& on_data);

}  // namespace zorl_cli::update::http
