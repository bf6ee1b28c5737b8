// URL parsing and serialisation after the WHATWG URL Standard (absolute URLs, UTF-8).
//
// What the parser does: leading and trailing C0 controls and spaces are stripped, tabs and
// newlines removed anywhere; scheme and domain hosts are lower-cased; the special schemes (ftp,
// file, http, https, ws, wss) get their authority handling, "\" as "/" and their default port
// dropped; IPv4 hosts in every number form the standard accepts (decimal, octal, hex, fewer than
// four parts) and IPv6 hosts (written compressed) are normalised; user information, path, query
// and fragment are percent-encoded with the standard's encode sets; "." and ".." segments (also
// written as %2e) are resolved.
//
// Hosts: an ASCII domain is lower-cased. A domain holding non-ASCII characters (after
// percent-decoding) or a label starting with "xn--" goes through IDNA (src/net/idna.hpp):
// "bücher.example" becomes "xn--bcher-kva.example", "sub。example。com" "sub.example.com", and an
// "xn--" label must decode to a label the mapping keeps as it is.
//
// There is no base URL: relative references fail with `ParseError::missing_scheme`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorl_cli::url {

enum class HostKind {
    domain,  // lower-cased ASCII name
    ipv4,    // dotted decimal
    ipv6,    // "[...]", compressed form
    opaque,  // host of a non-special scheme, percent-encoded
    empty,   // "" (file URLs, non-special "scheme://")
};

struct Host {
    HostKind kind = HostKind::empty;
    std::string text;  // the host as serialised (IPv6 with its brackets)

    bool operator==(const Host&) const = default;
};

// Why a text is not a URL; the names follow the standard's validation errors.
enum class ParseError {
    missing_scheme,
    host_missing,
    host_invalid_code_point,
    domain_invalid_code_point,
    domain_to_ascii,
    ipv4_too_many_parts,
    ipv4_non_numeric_part,
    ipv4_out_of_range_part,
    ipv6_unclosed,
    ipv6_invalid_compression,
    ipv6_too_many_pieces,
    ipv6_multiple_compression,
    ipv6_invalid_code_point,
    ipv6_too_few_pieces,
    ipv4_in_ipv6_too_many_pieces,
    ipv4_in_ipv6_invalid_code_point,
    ipv4_in_ipv6_out_of_range_part,
    ipv4_in_ipv6_too_few_parts,
    port_out_of_range,
    port_invalid,
};

// A short English name of the error, for diagnostics ("port-out-of-range").
std::string_view describe(ParseError e);

class Url;
std::expected<Url, ParseError> parse(std::string_view input);

// Whether the text is an IPv6 address as a URL's host holds it between the brackets.
bool is_ipv6_address(std::string_view text);

class Url {
  public:
    const std::string& scheme() const { return scheme_; }
    // Both as they stand in the URL's text (percent-encoded).
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    const std::optional<Host>& host() const { return host_; }
    // The serialised host, or "" when there is none.
    std::string host_text() const;
    // Null when absent or equal to the scheme's default port.
    std::optional<std::uint16_t> port() const { return port_; }

    bool has_opaque_path() const { return opaque_path_.has_value(); }
    // The segments of a hierarchical path (empty for an opaque path).
    const std::vector<std::string>& path_segments() const { return path_; }
    // The path as serialised: "/a/b" or the opaque path.
    std::string pathname() const;

    // Null when absent; "" for a bare "?" or "#".
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    bool is_special() const;
    // The serialised URL.
    std::string href() const;

    // Sets the user name, percent-encoding it with the userinfo set.
    void set_username(std::string_view username);

    bool operator==(const Url&) const = default;

  private:
    friend std::expected<Url, ParseError> parse(std::string_view input);
    friend class Parser;
    Url() = default;

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<Host> host_;
    std::optional<std::uint16_t> port_;
    std::vector<std::string> path_;
    std::optional<std::string> opaque_path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

}  // namespace zorl_cli::url
