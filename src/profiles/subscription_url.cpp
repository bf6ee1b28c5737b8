/*
 * Turns the link text a user pastes into a checked URL plus its token, and formats such a URL for
 * display. parse narrows the input step by step: trim, URL syntax, scheme, query and fragment,
 * token, path. The first check that fails ends it with one error. host_label and display_base read
 * only the scheme, host and port, so the user name and password cannot reach their results.
 */
#include "src/profiles/subscription_url.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "zorl_build_config.hpp"

namespace zorl_cli::subscription_url {

// The token body is what the prefix leaves over: 46 - 3 = 43 characters, the count the header
// promises.
static_assert(zorl::build::token_prefix.size() == 3, "ZORL_TOKEN_PREFIX has three characters");

namespace {

AppError invalid(std::string message, std::string reason, std::string hint) {
    return AppError::make(codes::invalid_argument, std::move(message))
        .with_reason(std::move(reason))
        .with_hint(std::move(hint));
}

bool token_char_ok(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

}  // namespace

std::expected<SubscriptionLink, AppError> parse(std::string_view link) {
    const std::string_view text = zorl::base::trim_unicode(link);
    if (text.empty()) {
        return std::unexpected(invalid("订阅链接是空的", "", "粘贴主客户端给出的完整链接。"));
    }

    auto parsed = url::parse(text);
    if (!parsed) {
        return std::unexpected(
            invalid("这不是一个合法的链接", "", "链接应该以 https:// 开头，从主客户端直接复制。"));
    }
    url::Url u = std::move(*parsed);

    if (u.scheme() == "http") {
        return std::unexpected(invalid("订阅链接必须用 https",
                                       "http 会把链接里的令牌明文发到网络上",
                                       "把链接开头的 http:// 换成 https:// 再试。"));
    }
    if (u.scheme() != "https") {
        return std::unexpected(
            invalid("只支持 http(s) 链接", "", "从主客户端复制以 https:// 开头的订阅链接。"));
    }

    if (u.query() || u.fragment()) {
        return std::unexpected(
            invalid("链接不能带查询参数或锚点", "令牌只能放在用户名密码段，放进查询串会进访问日志",
                    "只保留 https://zorl:<令牌>@主机/v1/mobile/profile 这一段。"));
    }

    // The password is taken as it stands in the URL, so a percent escape in it fails the shape
    // check: "%" is not a token character.
    std::string token = u.password();
    if (token.empty()) {
        return std::unexpected(invalid(
            "链接里没有令牌", "主客户端给出的链接形如 https://zorl:<令牌>@主机/v1/mobile/profile",
            "回主客户端重新复制一次完整链接。"));
    }
    if (!token_shape_ok(token)) {
        return std::unexpected(
            invalid("链接里的令牌形态不对", "", "回主客户端重新复制一次完整链接，不要手动改动。"));
    }

    const std::string pathname = u.pathname();
    // This view points into pathname, which must outlive it. Only the view loses its trailing
    // slashes; the URL in the result keeps them.
    std::string_view path = pathname;
    while (path.ends_with('/')) path.remove_suffix(1);
    if (path != profile_path) {
        return std::unexpected(invalid("这不是 Zorl 的订阅链接",
                                       fmt::format("路径应当以 {} 结尾", profile_path),
                                       "从主客户端「在其它设备上使用」里复制 zorl-cli 那一行。"));
    }

    // Whatever user name was pasted, or none, is replaced here.
    u.set_username(user_name);
    return SubscriptionLink{std::move(u), std::move(token)};
}

bool token_shape_ok(std::string_view token) {
    if (token.size() != token_length) return false;
    if (!token.starts_with(zorl::build::token_prefix)) return false;
    // The size and prefix checks above guarantee that substr starts inside the token.
    for (const char c : token.substr(zorl::build::token_prefix.size())) {
        if (!token_char_ok(c)) return false;
    }
    return true;
}

std::string host_label(const url::Url& url) {
    std::string label = url.host_text();
    if (url.port()) label += fmt::format(":{}", *url.port());
    return label;
}

std::string display_base(const url::Url& url) {
    // The path is the constant, not the URL's own, so extra trailing slashes are not shown.
    return fmt::format("{}://{}{}", url.scheme(), host_label(url), profile_path);
}

}  // namespace zorl_cli::subscription_url
