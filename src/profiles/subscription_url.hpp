// Subscription links: the HTTPS link that the provider's main client hands out, with the access
// token as its password and the path /v1/mobile/profile.
//
// The token is the user's secret: it is part of the canonical link (`SubscriptionLink::url`,
// which goes to the secret store) and of `SubscriptionLink::token`, and of nothing else this
// module produces: not of the host label, the display form or any error text. Nothing here logs.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "src/core/error.hpp"
#include "src/net/url.hpp"

namespace zorl_cli::subscription_url {

// The fixed path every subscription link points at.
inline constexpr std::string_view profile_path = "/v1/mobile/profile";
// The user name of the canonical link and of the download's basic authentication.
inline constexpr std::string_view user_name = "zorl";
// Length of a token in bytes (all of its characters are ASCII).
inline constexpr std::size_t token_length = 46;

struct SubscriptionLink {
    // The canonical link: the input as the URL parser normalised it, with the user name "zorl".
    // Its text form is `url.href()`; it carries the token.
    url::Url url;
    // The password part exactly as it stands in the URL's text.
    std::string token;
};

// Checks a link as the user gave it. Failures are INVALID_ARGUMENT with texts that name the
// rule; they never hold the token or any part of the input.
std::expected<SubscriptionLink, AppError> parse(std::string_view link);

// True for exactly 46 bytes: the build's token prefix (zorl::build::token_prefix), then 43 of
// "A"-"Z", "a"-"z", "0"-"9", "-", "_".
bool token_shape_ok(std::string_view token);

// The host as serialised, plus ":" and the port when the URL names a non-default one; "" when the
// URL has no host.
std::string host_label(const url::Url& url);

// The scheme, "://", the host label and /v1/mobile/profile: no credentials, query or fragment.
std::string display_base(const url::Url& url);

}  // namespace zorl_cli::subscription_url
