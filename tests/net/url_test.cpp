#include "src/net/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zorl_cli::url {
namespace {

// Input and the serialised URL the standard's parser gives for it.
struct HrefCase {
    std::string_view input;
    std::string_view href;
};

const HrefCase kHrefCases[] = {
    // Scheme and host case, stripping and removal of control characters.
    {"https://example.com/", "https://example.com/"},
    {"HTTPS://EXAMPLE.COM/A/b", "https://example.com/A/b"},
    {"https://example.com", "https://example.com/"},
    {"  \t https://example.com/x \n ", "https://example.com/x"},
    {"\x01\x1f https://example.com/ \x7f", "https://example.com/%20%7F"},
    {"ht\ttps://exa\nmple.com/p\ra/th", "https://example.com/pa/th"},
    {"https:example.com", "https://example.com/"},
    {"https://////example.com///", "https://example.com///"},
    {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
    // Ports.
    {"https://example.com:443/", "https://example.com/"},
    {"https://example.com:0443/", "https://example.com/"},
    {"https://example.com:8443/", "https://example.com:8443/"},
    {"https://example.com:/", "https://example.com/"},
    {"https://example.com:65535", "https://example.com:65535/"},
    {"https://example.com:0/", "https://example.com:0/"},
    {"http://example.com:80/", "http://example.com/"},
    {"http://example.com:443/", "http://example.com:443/"},
    {"ws://example.com:80/", "ws://example.com/"},
    {"wss://example.com:443/", "wss://example.com/"},
    {"ftp://example.com:21/", "ftp://example.com/"},
    {"foo://example.com:80/", "foo://example.com:80/"},
    // Dot segments, also percent-encoded.
    {"https://example.com/././foo", "https://example.com/foo"},
    {"https://EXAMPLE.com/../x", "https://example.com/x"},
    {"https://example.com/a/b/../c/./d/..", "https://example.com/a/c/"},
    {"https://example.com/a/%2e%2E/b/%2e/c", "https://example.com/b/c"},
    {"https://example.com/a/.%2e", "https://example.com/"},
    {"https://example.com/a/%2E.", "https://example.com/"},
    {"https://example.com/a/.", "https://example.com/a/"},
    {"https://example.com/a/...", "https://example.com/a/..."},
    {"https://example.org//", "https://example.org//"},
    // Encode sets of the path, query (special and not) and fragment.
    {"https://example.org/foo bar", "https://example.org/foo%20bar"},
    {"https://example.com/\"<>`{}^|'%", "https://example.com/%22%3C%3E%60%7B%7D%5E|'%"},
    {"https://example.com/\xc3\xa9\xe2\x80\xbd", "https://example.com/%C3%A9%E2%80%BD"},
    {"https://example.com/\xff", "https://example.com/%EF%BF%BD"},
    {"https://example.com/?q=a b\"<>'`\xc3\xa9?/",
     "https://example.com/?q=a%20b%22%3C%3E%27`%C3%A9?/"},
    {"foo://h/?a'b", "foo://h/?a'b"},
    {"https://example.com/#a b\"<>`'#\xc3\xa9", "https://example.com/#a%20b%22%3C%3E%60'#%C3%A9"},
    {"https://example.com/[]?[]#[]", "https://example.com/[]?[]#[]"},
    {"https://example/%?%#%", "https://example/%?%#%"},
    {"https://example.com/?", "https://example.com/?"},
    {"https://example.com/#", "https://example.com/#"},
    {"https://example.com?#", "https://example.com/?#"},
    // User information.
    {"https://user:password@example.org/", "https://user:password@example.org/"},
    {"https://:secret@example.com/", "https://:secret@example.com/"},
    {"https://user:@example.com/", "https://user@example.com/"},
    {"https://@example.com/", "https://example.com/"},
    {"https://a:b:c@example.com/", "https://a:b%3Ac@example.com/"},
    {"https://us@er:p@ss@example.com/", "https://us%40er:p%40ss@example.com/"},
    {"https://pa ss:w\"o<r>d@example.com/", "https://pa%20ss:w%22o%3Cr%3Ed@example.com/"},
    {"https://a%3Bb;c=d[e]f^g|h`i{j}k+l$m,n&o!p~q*r@example.com/",
     "https://a%3Bb%3Bc%3Dd%5Be%5Df%5Eg%7Ch%60i%7Bj%7Dk+l$m,n&o!p~q*r@example.com/"},
    {"https://\xc3\xa9:\xc3\xbc@example.com/", "https://%C3%A9:%C3%BC@example.com/"},
    // Domains.
    {"https://ex%61mple.COM/", "https://example.com/"},
    {"https://EXAMPLE.COM./", "https://example.com./"},
    {"https://a..b/", "https://a..b/"},
    {"https://%2e/", "https://./"},
    {"https://1.2.3.09a/", "https://1.2.3.09a/"},
    {"https://XN--FA-HIA.example/", "https://xn--fa-hia.example/"},
    {"https://xn--53h.example/", "https://xn--53h.example/"},
    // IPv4 in every number form.
    {"http://192.168.0.1/", "http://192.168.0.1/"},
    {"http://0x7f.1/", "http://127.0.0.1/"},
    {"http://0177.0.0.1/", "http://127.0.0.1/"},
    {"http://0X7F.000.00.0x1/", "http://127.0.0.1/"},
    {"http://2130706433/", "http://127.0.0.1/"},
    {"http://4294967295/", "http://255.255.255.255/"},
    {"http://0xffffffff/", "http://255.255.255.255/"},
    {"http://192.168.257/", "http://192.168.1.1/"},
    {"http://127.0.0.1./", "http://127.0.0.1/"},
    {"http://0/", "http://0.0.0.0/"},
    {"http://0x/", "http://0.0.0.0/"},
    {"http://%30/", "http://0.0.0.0/"},
    {"http://1.2.3.4:8080/", "http://1.2.3.4:8080/"},
    // IPv6, written compressed.
    {"http://[::1]/", "http://[::1]/"},
    {"http://[0:0::1]/", "http://[::1]/"},
    {"http://[2001:DB8:0:0:0:0:0:1]:8080/", "http://[2001:db8::1]:8080/"},
    {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
    {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},
    {"http://[1:0:2:3:4:5:6:7]/", "http://[1:0:2:3:4:5:6:7]/"},
    {"http://[0:0:0:0:0:0:0:0]/", "http://[::]/"},
    {"http://[1::]/", "http://[1::]/"},
    {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
    {"http://[0001:0a:00bc::]:443/", "http://[1:a:bc::]:443/"},
    // Other schemes: opaque hosts and paths.
    {"foo://EXAMPLE.com/x", "foo://EXAMPLE.com/x"},
    {"foo://ex%41mple/", "foo://ex%41mple/"},
    {"foo://h\xc3\xa9/", "foo://h%C3%A9/"},
    {"foo://", "foo://"},
    {"foo:", "foo:"},
    {"foo:/a/b", "foo:/a/b"},
    {"foo:/a/../../b", "foo:/b"},
    {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
    {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
    {"javascript:alert(1)", "javascript:alert(1)"},
    {"sc:a b", "sc:a b"},
    {"sc:a ?q", "sc:a%20?q"},
    {"sc:\x01\xc3\xa9", "sc:%01%C3%A9"},
    // File URLs.
    {"file:///C:/demo", "file:///C:/demo"},
    {"file:///C|/demo", "file:///C:/demo"},
    {"file://localhost/etc", "file:///etc"},
    {"file://loc%61lhost/", "file:///"},
    {"file:c:\\foo\\bar", "file:///c:/foo/bar"},
    {"file://server/share", "file://server/share"},
    {"file:///C:/..", "file:///C:/"},
    {"file://C:/x", "file:///C:/x"},
};

TEST(Url, SerialisesAsTheStandardDoes) {
    for (const auto& c : kHrefCases) {
        const auto url = parse(c.input);
        ASSERT_TRUE(url.has_value()) << c.input << ": " << describe(url.error());
        EXPECT_EQ(url->href(), c.href) << c.input;
        // The serialised form is a fixed point of the parser.
        const auto again = parse(url->href());
        ASSERT_TRUE(again.has_value()) << c.href;
        EXPECT_EQ(again->href(), c.href);
    }
}

struct ComponentCase {
    std::string_view input;
    std::string_view scheme, username, password;
    std::optional<HostKind> kind;  // nullopt: no host
    std::string_view host;
    std::optional<std::uint16_t> port;
    std::string_view pathname;
    std::optional<std::string_view> query, fragment;
};

const ComponentCase kComponentCases[] = {
    {"https://localhost:8000/search?q=text#hello", "https", "", "", HostKind::domain, "localhost",
     8000, "/search", "q=text", "hello"},
    {"HTTPS://u%41:p w@Example.COM:443/a?#", "https", "u%41", "p%20w", HostKind::domain,
     "example.com", std::nullopt, "/a", "", ""},
    {"https://0x7f.1:8443", "https", "", "", HostKind::ipv4, "127.0.0.1", 8443, "/", std::nullopt,
     std::nullopt},
    {"https://[::1]:443/x/", "https", "", "", HostKind::ipv6, "[::1]", std::nullopt, "/x/",
     std::nullopt, std::nullopt},
    {"foo://Host:9/p", "foo", "", "", HostKind::opaque, "Host", 9, "/p", std::nullopt,
     std::nullopt},
    {"foo:///p", "foo", "", "", HostKind::empty, "", std::nullopt, "/p", std::nullopt,
     std::nullopt},
    {"urn:isbn:9780307476463", "urn", "", "", std::nullopt, "", std::nullopt, "isbn:9780307476463",
     std::nullopt, std::nullopt},
    {"file:///ada/Analytical%20Engine/README.md", "file", "", "", HostKind::empty, "", std::nullopt,
     "/ada/Analytical%20Engine/README.md", std::nullopt, std::nullopt},
};

TEST(Url, SplitsIntoComponents) {
    for (const auto& c : kComponentCases) {
        SCOPED_TRACE(c.input);
        const auto url = parse(c.input);
        ASSERT_TRUE(url.has_value()) << describe(url.error());
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->username(), c.username);
        EXPECT_EQ(url->password(), c.password);
        EXPECT_EQ(url->host().has_value(), c.kind.has_value());
        if (c.kind && url->host()) {
            EXPECT_EQ(url->host()->kind, *c.kind);
        }
        EXPECT_EQ(url->host_text(), c.host);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->pathname(), c.pathname);
        EXPECT_EQ(url->query(), c.query);
        EXPECT_EQ(url->fragment(), c.fragment);
    }
}

struct FailureCase {
    std::string_view input;
    ParseError error;
};

const FailureCase kFailureCases[] = {
    {"", ParseError::missing_scheme},
    {" \t\n ", ParseError::missing_scheme},
    {"example.com/path", ParseError::missing_scheme},
    {"//example.com/", ParseError::missing_scheme},
    {"1https://example.com/", ParseError::missing_scheme},
    {"https://", ParseError::host_missing},
    {"https:///", ParseError::host_missing},
    {"https://user@/", ParseError::host_missing},
    {"https://user:pass@", ParseError::host_missing},
    {"https://:443/", ParseError::host_missing},
    {"https://?x", ParseError::host_missing},
    {"foo://:80/", ParseError::host_missing},
    {"https://ex ample.org/", ParseError::domain_invalid_code_point},
    {"https://exa%20mple.org/", ParseError::domain_invalid_code_point},
    {"https://example^example/", ParseError::domain_invalid_code_point},
    {"https://exa%mple/", ParseError::domain_invalid_code_point},
    {"https://ex<ample/", ParseError::domain_invalid_code_point},
    {"https://example.com%00/", ParseError::domain_invalid_code_point},
    {"https://exa%2Fmple/", ParseError::domain_invalid_code_point},
    {"https://ex\x7f"
     "ample/",
     ParseError::domain_invalid_code_point},
    {"foo://host name/", ParseError::host_invalid_code_point},
    {"foo://a<b/", ParseError::host_invalid_code_point},
    {"https://xn--/", ParseError::domain_to_ascii},
    {"https://xn--abc-/", ParseError::domain_to_ascii},
    {"https://xn--a!/", ParseError::domain_to_ascii},
    {"https://ok.xn--99999999999/", ParseError::domain_to_ascii},
    {"https://xn--xn---ooa/", ParseError::domain_to_ascii},
    {"https://1.2.3.4.5/", ParseError::ipv4_too_many_parts},
    {"https://foo.09/", ParseError::ipv4_non_numeric_part},
    {"https://example.255/", ParseError::ipv4_non_numeric_part},
    {"https://09/", ParseError::ipv4_non_numeric_part},
    {"https://1..2/", ParseError::ipv4_non_numeric_part},
    {"https://256.0.0.1/", ParseError::ipv4_out_of_range_part},
    {"https://4294967296/", ParseError::ipv4_out_of_range_part},
    {"https://1.2.3.256/", ParseError::ipv4_out_of_range_part},
    {"https://1.2.65536/", ParseError::ipv4_out_of_range_part},
    {"https://0x100000000/", ParseError::ipv4_out_of_range_part},
    {"https://99999999999999999999999/", ParseError::ipv4_out_of_range_part},
    {"https://[::1/", ParseError::ipv6_unclosed},
    {"https://[::1]x/", ParseError::ipv6_unclosed},
    {"https://[:1]/", ParseError::ipv6_invalid_compression},
    {"https://[1:2:3:4:5:6:7:8:9]/", ParseError::ipv6_too_many_pieces},
    {"https://[1:2:3:4:5:6:7::8]/", ParseError::ipv6_too_many_pieces},
    {"https://[1:::2]/", ParseError::ipv6_multiple_compression},
    {"https://[1::2::3]/", ParseError::ipv6_multiple_compression},
    {"https://[www.example.com]/", ParseError::ipv6_invalid_code_point},
    {"https://[0:0::%31]/", ParseError::ipv6_invalid_code_point},
    {"https://[1:]/", ParseError::ipv6_invalid_code_point},
    {"https://[12345::]/", ParseError::ipv6_invalid_code_point},
    {"https://[]/", ParseError::ipv6_too_few_pieces},
    {"https://[1:2:3]/", ParseError::ipv6_too_few_pieces},
    {"https://[1:2:3:4:5:6:7:1.2.3.4]/", ParseError::ipv4_in_ipv6_too_many_pieces},
    {"https://[::1.2.3]/", ParseError::ipv4_in_ipv6_too_few_parts},
    {"https://[::1.2.3.256]/", ParseError::ipv4_in_ipv6_out_of_range_part},
    {"https://[::01.2.3.4]/", ParseError::ipv4_in_ipv6_invalid_code_point},
    {"https://[::1.2.3.4.5]/", ParseError::ipv4_in_ipv6_invalid_code_point},
    {"https://[::.1.2.3]/", ParseError::ipv4_in_ipv6_invalid_code_point},
    {"https://example.com:65536/", ParseError::port_out_of_range},
    {"https://example.com:99999999999999999999/", ParseError::port_out_of_range},
    {"https://example.com:8a/", ParseError::port_invalid},
    {"https://example.com:-1/", ParseError::port_invalid},
    {"https://example.com: 80/", ParseError::port_invalid},
    {"https://example.com:demo", ParseError::port_invalid},
};

TEST(Url, RefusesWhatTheStandardRefuses) {
    for (const auto& c : kFailureCases) {
        const auto url = parse(c.input);
        ASSERT_FALSE(url.has_value()) << c.input << " gave " << url->href();
        EXPECT_EQ(url.error(), c.error)
            << c.input << ": " << describe(url.error()) << " instead of " << describe(c.error);
    }
}

TEST(Url, SettingTheUserNameEncodesItAndKeepsThePassword) {
    auto url = parse("https://someone:secret@example.com/p");
    ASSERT_TRUE(url.has_value());
    url->set_username("zorl");
    EXPECT_EQ(url->href(), "https://zorl:secret@example.com/p");
    url->set_username("a b@:\xc3\xa9");
    EXPECT_EQ(url->username(), "a%20b%40%3A%C3%A9");
    EXPECT_EQ(url->password(), "secret");

    auto bare = parse("https://example.com/");
    ASSERT_TRUE(bare.has_value());
    bare->set_username("zorl");
    EXPECT_EQ(bare->href(), "https://zorl@example.com/");
}

}  // namespace
}  // namespace zorl_cli::url
