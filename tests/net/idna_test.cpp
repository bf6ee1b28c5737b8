#include "src/net/idna.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "src/net/url.hpp"

namespace zorl_cli::url {
namespace {

struct Case {
    const char* host;                  // as it stands in the URL (UTF-8)
    std::optional<std::string> ascii;  // none: the URL is refused
};

// The host of "https://<host>/" as serialised, or none when parsing fails.
std::optional<std::string> host_of(std::string_view host) {
    auto parsed = parse("https://" + std::string(host) + "/");
    if (!parsed) return std::nullopt;
    return parsed->host_text();
}

// The URL Standard's own cases for domain to ASCII (its toascii and URL test data), which
// run UTS #46 with CheckHyphens off, CheckBidi and CheckJoiners on, nontransitional
// processing and no DNS length check.
TEST(Idna, TheStandardsCases) {
    const Case cases[] = {
        // Mapping.
        {"b\xc3\xbc"
         "cher.example",
         "xn--bcher-kva.example"},
        {"sub\xe3\x80\x82"
         "example\xe3\x80\x82"
         "com",
         "sub.example.com"},
        {"www.foo\xe3\x80\x82"
         "bar.com",
         "www.foo.bar.com"},
        {"\xef\xbc\xa7\xef\xbc\xaf.com", "go.com"},
        {"\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xbd\xa0\xe5\xa5\xbd", "xn--6qqa088eba"},
        {"fa\xc3\x9f.ExAmPlE", "xn--fa-hia.example"},
        {"%E4%BD%A0%E5%A5%BD%E4%BD%A0%E5%A5%BD", "xn--6qqa088eba"},
        // Hyphens are not checked.
        {"aa--", "aa--"},
        {"a\xe2\x80\xa0--", "xn--a---kp0a"},
        {"ab--c", "ab--c"},
        {"-x", "-x"},
        {"-\xe2\x80\xa0", "xn----xhn"},
        {"-x.xn--zca", "-x.xn--zca"},
        {"-x.\xc3\x9f", "-x.xn--zca"},
        {"x-.xn--zca", "x-.xn--zca"},
        {"x-.\xc3\x9f", "x-.xn--zca"},
        // Empty labels.
        {"x..xn--zca", "x..xn--zca"},
        {"x..\xc3\x9f", "x..xn--zca"},
        // Invalid Punycode, and Punycode that holds a non-ASCII character.
        {"xn--a", std::nullopt},
        {"xn--a.xn--zca", std::nullopt},
        {"xn--a.\xc3\x9f", std::nullopt},
        {"xn--ls8h=", std::nullopt},
        {"xn--te\xc5\xa1la", std::nullopt},
        // Valid Punycode, alone and mixed.
        {"xn--zca.xn--zca", "xn--zca.xn--zca"},
        {"xn--zca.\xc3\x9f", "xn--zca.xn--zca"},
        {"ab--c.xn--zca", "ab--c.xn--zca"},
        {"ab--c.\xc3\x9f", "ab--c.xn--zca"},
        {"xn--ls8h", "xn--ls8h"},
        // CheckJoiners.
        {"\xe2\x80\x8d.example", std::nullopt},
        {"xn--1ug.example", std::nullopt},
        // CheckBidi.
        {"a\xd7\x90", std::nullopt},
        {"xn--a-0hc", std::nullopt},
        // A label does not start with a combining mark; a joiner follows a virama; a right-to-left
        // label keeps the bidi rule, and so do the other labels of its domain.
        {"\xcc\x80"
         "a.example",
         std::nullopt},
        {"\xe0\xa4\x95\xe0\xa5\x8d\xe2\x80\x8d.example", "xn--11b6iy14e.example"},
        {"\xd7\x90\xd7\x91.example", "xn--4dbc.example"},
        {"0\xd7\x90.example", std::nullopt},
        {"\xd7\x90\xd7\x91.0a", std::nullopt},
        // Nontransitional processing.
        {"\xc3\x9f", "xn--zca"},
        {"\xe1\xba\x9e", "xn--zca"},
        // No DNS length check.
        {"x01234567890123456789012345678901234567890123456789012345678901x",
         "x01234567890123456789012345678901234567890123456789012345678901x"},
        {"x01234567890123456789012345678901234567890123456789012345678901\xe2\x80\xa0",
         "xn--x01234567890123456789012345678901234567890123456789012345678901-6963b"},
        {"x01234567890123456789012345678901234567890123456789012345678901x.\xce\xb1",
         "x01234567890123456789012345678901234567890123456789012345678901x.xn--mxa"},
        // Ignored code points.
        {"a\xc2\xad"
         "b",
         "ab"},
        {"a%C2%AD"
         "b",
         "ab"},
        // Empty host after domain to ASCII.
        {"\xc2\xad", std::nullopt},
        {"%C2%AD", std::nullopt},
        // Disallowed code points, and mappings to forbidden ones.
        {"\xef\xb7\x90zyx.com", std::nullopt},
        {"\xef\xbc\x85\xef\xbc\x94\xef\xbc\x91.com", std::nullopt},
        {"%ef%bc%85%ef%bc%94%ef%bc%91.com", std::nullopt},
        {"\xef\xbc\x85\xef\xbc\x90\xef\xbc\x90.com", std::nullopt},
        // Invalid UTF-8 after percent-decoding.
        {"%C3.com", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(host_of(c.host), c.ascii);
    }
}

TEST(Idna, MappedHostsKeepTheRestOfTheUrl) {
    auto parsed = parse(
        "https://zorl:tok@B\xc3\xbc"
        "cher.example:8443/v1/mobile/profile");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->href(), "https://zorl:tok@xn--bcher-kva.example:8443/v1/mobile/profile");
    // A host that maps to an IPv4 address is one.
    auto number = parse("http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/");
    ASSERT_TRUE(number);
    EXPECT_EQ(number->host_text(), "127.0.0.1");
    EXPECT_EQ(number->host()->kind, HostKind::ipv4);
}

TEST(Idna, PunycodeRoundTrips) {
    // RFC 3492's sample strings.
    const std::pair<std::u32string, std::string> samples[] = {
        {U"\u4ed6\u4eec\u4e3a\u4ec0\u4e48\u4e0d\u8bf4\u4e2d\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
        {U"b\u00fccher", "bcher-kva"},
        {U"\u00df", "zca"},
        {U"3\u5e74B\u7d44\u91d1\u516b\u5148\u751f", "3B-ww4c5e180e575a65lsy2b"},
        {U"-> $1.00 <-", "-> $1.00 <--"},
    };
    for (const auto& [text, code] : samples) {
        EXPECT_EQ(idna::punycode_encode(text), code);
        EXPECT_EQ(idna::punycode_decode(code), text);
    }
}

}  // namespace
}  // namespace zorl_cli::url
