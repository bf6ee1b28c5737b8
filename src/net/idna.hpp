// Internationalised host names (UTS #46 ToASCII, as the URL Standard runs it): the mapping of
// each code point is the platform's IDNA conversion (IdnToAscii and IdnToUnicode, one code
// point at a time), around which the standard's own rules are applied here: labels split at
// the four full stops, ASCII lower-cased, the ignored code points dropped, the deviation
// characters (ß, ς, ZWJ, ZWNJ) kept (nontransitional processing), NFC, "xn--" labels checked
// by decoding them, the joiner and bidi rules, empty labels and labels of any length allowed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorl_cli::idna {

// RFC 3492 decoding of the part of a label after "xn--"; none when it is not well formed.
std::optional<std::u32string> punycode_decode(std::string_view in);
// RFC 3492 encoding; ASCII text without the "xn--" prefix.
std::string punycode_encode(std::u32string_view in);

// The ASCII form of a domain; none when the standard refuses it. The result may be empty
// (a domain of ignored code points only): callers refuse that themselves.
std::optional<std::string> to_ascii(std::u32string_view domain);

}  // namespace zorl_cli::idna
