#include "src/profiles/subscription_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "zorl_build_config.hpp"

namespace zorl_cli::subscription_url {
namespace {

const std::string kPrefix{zorl::build::token_prefix};
// 43 characters after the prefix, using every kind of allowed character.
const std::string kBody = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
const std::string kToken = kPrefix + kBody;

// Replaces every "{T}" in the pattern with the token.
std::string with_token(std::string_view pattern, std::string_view token = kToken) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size();) {
        if (pattern.substr(i, 3) == "{T}") {
            out += token;
            i += 3;
        } else {
            out.push_back(pattern[i++]);
        }
    }
    return out;
}

std::string utf8(char32_t cp) {
    std::string s;
    zorl::base::append_utf8(s, cp);
    return s;
}

// The 25 code points of Unicode's White_Space property.
std::vector<char32_t> white_space() {
    std::vector<char32_t> all = {0x09, 0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t cp = 0x2000; cp <= 0x200A; ++cp) all.push_back(cp);
    return all;
}

enum class Rule { empty, not_link, http, scheme, query, no_token, bad_token, wrong_path };

struct Texts {
    std::string_view message, reason, hint;
};

Texts texts_of(Rule rule) {
    switch (rule) {
        case Rule::empty:
            return {"订阅链接是空的", "", "粘贴主客户端给出的完整链接。"};
        case Rule::not_link:
            return {"这不是一个合法的链接", "", "链接应该以 https:// 开头，从主客户端直接复制。"};
        case Rule::http:
            return {"订阅链接必须用 https", "http 会把链接里的令牌明文发到网络上",
                    "把链接开头的 http:// 换成 https:// 再试。"};
        case Rule::scheme:
            return {"只支持 http(s) 链接", "", "从主客户端复制以 https:// 开头的订阅链接。"};
        case Rule::query:
            return {"链接不能带查询参数或锚点", "令牌只能放在用户名密码段，放进查询串会进访问日志",
                    "只保留 https://zorl:<令牌>@主机/v1/mobile/profile 这一段。"};
        case Rule::no_token:
            return {"链接里没有令牌",
                    "主客户端给出的链接形如 https://zorl:<令牌>@主机/v1/mobile/profile",
                    "回主客户端重新复制一次完整链接。"};
        case Rule::bad_token:
            return {"链接里的令牌形态不对", "", "回主客户端重新复制一次完整链接，不要手动改动。"};
        case Rule::wrong_path:
            return {"这不是 Zorl 的订阅链接", "路径应当以 /v1/mobile/profile 结尾",
                    "从主客户端「在其它设备上使用」里复制 zorl-cli 那一行。"};
    }
    return {};
}

void expect_refused(const std::string& input, Rule rule) {
    SCOPED_TRACE(input);
    const auto link = parse(input);
    ASSERT_FALSE(link.has_value()) << "accepted as " << link->url.href();
    const AppError& e = link.error();
    const Texts want = texts_of(rule);
    EXPECT_EQ(e.code(), "INVALID_ARGUMENT");
    EXPECT_EQ(e.message(), want.message);
    EXPECT_EQ(e.reason(), want.reason);
    EXPECT_EQ(e.hint(), want.hint);
    // Nothing of the secret or the host reaches the texts.
    for (const std::string_view secret :
         {std::string_view(kBody), std::string_view("sub.example")}) {
        EXPECT_EQ(e.to_json_text().find(secret), std::string::npos);
    }
}

struct Accepted {
    std::string input;
    std::string canonical;
    std::string label;
};

void expect_accepted(const Accepted& c) {
    SCOPED_TRACE(c.input);
    const auto link = parse(c.input);
    ASSERT_TRUE(link.has_value()) << link.error().message();
    EXPECT_EQ(link->url.href(), c.canonical);
    EXPECT_EQ(link->url.username(), "zorl");
    EXPECT_EQ(link->token, kToken);
    EXPECT_EQ(link->url.password(), kToken);
    EXPECT_EQ(host_label(link->url), c.label);
    EXPECT_EQ(display_base(link->url), "https://" + c.label + "/v1/mobile/profile");
    EXPECT_EQ(display_base(link->url).find(kBody), std::string::npos);
}

const std::string kCanonical = with_token("https://zorl:{T}@sub.example.com/v1/mobile/profile");

TEST(SubscriptionUrl, AcceptsLinksAndNormalisesThem) {
    const std::vector<Accepted> cases = {
        {kCanonical, kCanonical, "sub.example.com"},
        {with_token("HTTPS://zorl:{T}@SUB.Example.COM/v1/mobile/profile"), kCanonical,
         "sub.example.com"},
        // An explicit default port is dropped; another port stays in every form.
        {with_token("https://zorl:{T}@sub.example.com:443/v1/mobile/profile"), kCanonical,
         "sub.example.com"},
        {with_token("https://zorl:{T}@sub.example.com:00443/v1/mobile/profile"), kCanonical,
         "sub.example.com"},
        {with_token("https://zorl:{T}@sub.example.com:8443/v1/mobile/profile"),
         with_token("https://zorl:{T}@sub.example.com:8443/v1/mobile/profile"),
         "sub.example.com:8443"},
        // Trailing slashes pass the path check and stay in the canonical link.
        {with_token("https://zorl:{T}@sub.example.com/v1/mobile/profile/"), kCanonical + "/",
         "sub.example.com"},
        {with_token("https://zorl:{T}@sub.example.com/v1/mobile/profile///"), kCanonical + "///",
         "sub.example.com"},
        {with_token("https://zorl:{T}@sub.example.com/v1/mobile/profile/."), kCanonical + "/",
         "sub.example.com"},
        // Whatever the user name was, the canonical one is "zorl".
        {with_token("https://:{T}@sub.example.com/v1/mobile/profile"), kCanonical,
         "sub.example.com"},
        {with_token("https://someone.else:{T}@sub.example.com/v1/mobile/profile"), kCanonical,
         "sub.example.com"},
        {with_token("https://%7A%6F%72%6C:{T}@sub.example.com/v1/mobile/profile"), kCanonical,
         "sub.example.com"},
        {with_token("https://us@er:{T}@sub.example.com/v1/mobile/profile"), kCanonical,
         "sub.example.com"},
        {with_token("https://\xe7\x94\xa8\xe6\x88\xb7 x:{T}@sub.example.com/v1/mobile/profile"),
         kCanonical, "sub.example.com"},
        // What the URL parser normalises: dot segments, backslashes, line breaks inside.
        {with_token("https://zorl:{T}@sub.example.com/v1/x/../mobile/./profile"), kCanonical,
         "sub.example.com"},
        {with_token("https://zorl:{T}@sub.example.com/v1/x/%2E%2e/mobile/%2e/profile"), kCanonical,
         "sub.example.com"},
        {with_token("https:\\\\zorl:{T}@sub.example.com\\v1\\mobile\\profile"), kCanonical,
         "sub.example.com"},
        {with_token("https://zorl:{T}@sub.exa\r\nmple.com/v1/mo\tbile/profile"), kCanonical,
         "sub.example.com"},
        {with_token("https://zorl:{T}@sub.ex%61mple.com/v1/mobile/profile"), kCanonical,
         "sub.example.com"},
        // Internationalised hosts in their ASCII form.
        {with_token("https://zorl:{T}@b\xc3\xbc" "cher.example/v1/mobile/profile"),
         with_token("https://zorl:{T}@xn--bcher-kva.example/v1/mobile/profile"),
         "xn--bcher-kva.example"},
        {with_token("https://zorl:{T}@sub\xe3\x80\x82" "example\xe3\x80\x82" "com/v1/mobile/profile"),
         kCanonical, "sub.example.com"},
        // IP hosts.
        {with_token("https://zorl:{T}@[2001:DB8:0::1]:8443/v1/mobile/profile"),
         with_token("https://zorl:{T}@[2001:db8::1]:8443/v1/mobile/profile"), "[2001:db8::1]:8443"},
        {with_token("https://zorl:{T}@[::1]/v1/mobile/profile"),
         with_token("https://zorl:{T}@[::1]/v1/mobile/profile"), "[::1]"},
        {with_token("https://zorl:{T}@0x7f.1:443/v1/mobile/profile"),
         with_token("https://zorl:{T}@127.0.0.1/v1/mobile/profile"), "127.0.0.1"},
    };
    for (const auto& c : cases) expect_accepted(c);
}

TEST(SubscriptionUrl, TokenKeepsAnyMixOfItsAlphabet) {
    const std::string odd = kPrefix + std::string(21, '-') + std::string(22, '_');
    const auto link = parse(with_token("https://zorl:{T}@h.example/v1/mobile/profile", odd));
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->token, odd);
}

TEST(SubscriptionUrl, EveryWhiteSpaceAroundTheLinkIsIgnored) {
    for (const char32_t ws : white_space()) {
        const std::string s = utf8(ws);
        expect_accepted({s + kCanonical + s + s, kCanonical, "sub.example.com"});
    }
}

TEST(SubscriptionUrl, WhiteSpaceInsideTheLinkIsRefusedUnlessTheParserDropsIt) {
    for (const char32_t ws : white_space()) {
        const std::string s = utf8(ws);
        SCOPED_TRACE(static_cast<unsigned>(ws));
        const bool dropped = ws == '\t' || ws == '\n' || ws == '\r';
        const std::string in_token =
            with_token("https://zorl:{T}@sub.example.com/v1/mobile/profile",
                       kPrefix + kBody.substr(0, 3) + s + kBody.substr(3));
        const std::string in_host =
            with_token("https://zorl:{T}@sub.exam" + s + "ple.com/v1/mobile/profile");
        const std::string in_path =
            with_token("https://zorl:{T}@sub.example.com/v1/mobile/pro" + s + "file");
        if (dropped) {
            expect_accepted({in_token, kCanonical, "sub.example.com"});
            expect_accepted({in_host, kCanonical, "sub.example.com"});
            expect_accepted({in_path, kCanonical, "sub.example.com"});
        } else {
            expect_refused(in_token, Rule::bad_token);
            expect_refused(in_host, Rule::not_link);
            expect_refused(in_path, Rule::wrong_path);
        }
    }
}

TEST(SubscriptionUrl, RefusesByTheFirstRuleThatFails) {
    const std::string t45 = kToken.substr(0, 45);
    const std::string t47 = kToken + "x";
    const std::string other_prefix =
        std::string(1, kPrefix[0] == 'z' ? 'y' : 'z') + kPrefix.substr(1) + kBody;
    std::string upper_prefix = kToken;
    upper_prefix[0] = static_cast<char>(upper_prefix[0] - 'a' + 'A');
    std::string dash_prefix = kToken;
    dash_prefix[2] = '-';
    auto swap_last = [](std::string_view tail) {
        return kToken.substr(0, kToken.size() - tail.size()) + std::string(tail);
    };
    const std::vector<std::pair<std::string, Rule>> cases = {
        {"", Rule::empty},
        {"   ", Rule::empty},
        {" \t\r\n\xe3\x80\x80\xc2\xa0", Rule::empty},

        {"not a link", Rule::not_link},
        {"sub.example.com/v1/mobile/profile", Rule::not_link},
        {with_token("//zorl:{T}@sub.example.com/v1/mobile/profile"), Rule::not_link},
        {with_token("zorl:{T}@sub.example.com/v1/mobile/profile"), Rule::scheme},
        {with_token("https://zorl:{T}@/v1/mobile/profile"), Rule::not_link},
        {with_token("https://zorl:{T}@sub.example.com:99999/v1/mobile/profile"), Rule::not_link},
        {with_token("https://zorl:{T}@sub.example.com:84x3/v1/mobile/profile"), Rule::not_link},
        {with_token("https://zorl:{T}@[::1/v1/mobile/profile"), Rule::not_link},
        {with_token("https://zorl:{T}@sub\xef\xbc\x85.example.com/v1/mobile/profile"), Rule::not_link},
        {with_token("https://zorl:{T}@xn--a.example.com/v1/mobile/profile"), Rule::not_link},
        // A raw "/" ends the authority, so the rest of the token reads as a port.
        {with_token("https://zorl:" + kPrefix + "abc/def@sub.example.com/v1/mobile/profile"),
         Rule::not_link},

        {with_token("http://zorl:{T}@sub.example.com/v1/mobile/profile"), Rule::http},
        {with_token("HTTP://zorl:{T}@sub.example.com:443/v1/mobile/profile"), Rule::http},
        {"http://sub.example.com/?q#f", Rule::http},

        {with_token("ftp://zorl:{T}@sub.example.com/v1/mobile/profile"), Rule::scheme},
        {with_token("wss://zorl:{T}@sub.example.com/v1/mobile/profile"), Rule::scheme},
        {"file:///v1/mobile/profile", Rule::scheme},
        {"mailto:someone@sub.example.com", Rule::scheme},
        {with_token("httpss://zorl:{T}@sub.example.com/v1/mobile/profile"), Rule::scheme},

        {kCanonical + "?", Rule::query},
        {kCanonical + "#", Rule::query},
        {kCanonical + "?#", Rule::query},
        {with_token("https://sub.example.com/v1/mobile/profile?token={T}"), Rule::query},
        {with_token("https://zorl:{T}@sub.example.com/?#/v1/mobile/profile"), Rule::query},

        {"https://sub.example.com/v1/mobile/profile", Rule::no_token},
        {with_token("https://{T}@sub.example.com/v1/mobile/profile"), Rule::no_token},
        {with_token("https://{T}:@sub.example.com/v1/mobile/profile"), Rule::no_token},
        {"https://zorl:@sub.example.com/v1/mobile/profile", Rule::no_token},
        {"https://@sub.example.com/wrong", Rule::no_token},

        {with_token("https://zorl:{T}@sub.example.com/v1/mobile/profile", t45), Rule::bad_token},
        {with_token("https://zorl:{T}@sub.example.com/v1/mobile/profile", t47), Rule::bad_token},
        {with_token("https://zorl:{T}@sub.example.com/v1/mobile/profile", other_prefix),
         Rule::bad_token},
        {with_token("https://zorl:{T}@sub.example.com/v1/mobile/profile", upper_prefix),
         Rule::bad_token},
        {with_token("https://zorl:{T}@sub.example.com/v1/mobile/profile", dash_prefix),
         Rule::bad_token},
        {with_token("https://zorl:{T}@sub.example.com/v1/mobile/profile", swap_last("+")),
         Rule::bad_token},
        {with_token("https://zorl:{T}@sub.example.com/v1/mobile/profile", swap_last("=")),
         Rule::bad_token},
        {with_token("https://zorl:{T}@sub.example.com/v1/mobile/profile", swap_last(".")),
         Rule::bad_token},
        {with_token("https://zorl:{T}@sub.example.com/v1/mobile/profile", swap_last("%2F")),
         Rule::bad_token},
        {with_token("https://zorl:{T}@sub.example.com/v1/mobile/profile", swap_last("%41")),
         Rule::bad_token},
        {with_token("https://zorl:{T}@sub.example.com/v1/mobile/profile", swap_last("\xc3\xa9")),
         Rule::bad_token},
        {with_token("https://zorl:{T}:x@sub.example.com/v1/mobile/profile"), Rule::bad_token},
        {with_token("https://zorl:{T}@sub.example.com/wrong/path", t45), Rule::bad_token},

        {with_token("https://zorl:{T}@sub.example.com"), Rule::wrong_path},
        {with_token("https://zorl:{T}@sub.example.com/"), Rule::wrong_path},
        {with_token("https://zorl:{T}@sub.example.com/v1/mobile/Profile"), Rule::wrong_path},
        {with_token("https://zorl:{T}@sub.example.com/V1/mobile/profile"), Rule::wrong_path},
        {with_token("https://zorl:{T}@sub.example.com/v1/mobile/profil"), Rule::wrong_path},
        {with_token("https://zorl:{T}@sub.example.com/v1/mobile/profile/x"), Rule::wrong_path},
        {with_token("https://zorl:{T}@sub.example.com/v1/mobile/%70rofile"), Rule::wrong_path},
        {with_token("https://zorl:{T}@sub.example.com/v1/mobile/profile%2F"), Rule::wrong_path},
        {with_token("https://zorl:{T}@sub.example.com/api/v1/mobile/profile"), Rule::wrong_path},
        {with_token("https://zorl:{T}@sub.example.com//v1/mobile/profile"), Rule::wrong_path},
    };
    for (const auto& [input, rule] : cases) expect_refused(input, rule);
}

TEST(SubscriptionUrl, TokenShape) {
    EXPECT_TRUE(token_shape_ok(kToken));
    EXPECT_EQ(kToken.size(), 46u);
    const std::string multibyte = kPrefix + kBody.substr(0, 41) + "\xc3\xa9";  // 46 bytes
    for (const std::string& bad :
         {std::string(), kPrefix, kToken.substr(0, 45), kToken + "a", multibyte,
          std::string(3, 'a') + kBody, "ZL_" + kBody, kPrefix + kBody.substr(1) + "!",
          kPrefix + kBody.substr(1) + " ", kPrefix + kBody.substr(1) + "~",
          kPrefix + kBody.substr(1) + std::string(1, '\0')}) {
        EXPECT_FALSE(token_shape_ok(bad)) << bad;
    }
}

TEST(SubscriptionUrl, LinksDifferingInUserNameOrTrailingSlashesShareLabelAndToken) {
    const auto a = parse(with_token("https://anyone:{T}@Sub.Example.com:8443/v1/mobile/profile"));
    const auto b = parse(with_token(" https://:{T}@sub.example.com:8443/v1/mobile/profile// "));
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(host_label(a->url), host_label(b->url));
    EXPECT_EQ(a->token, b->token);
    EXPECT_EQ(display_base(a->url), display_base(b->url));
}

TEST(SubscriptionUrl, HostLabelOfAUrlWithoutHostIsEmpty) {
    const auto u = url::parse("mailto:someone@example.com");
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(host_label(*u), "");
    const auto v = url::parse("foo://h:77/x");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(host_label(*v), "h:77");
}

}  // namespace
}  // namespace zorl_cli::subscription_url
