// A tolerant comparison of Windows paths: different spellings of one file compare equal.
#pragma once

#include <string>
#include <string_view>

namespace zorl::base::path {

// The comparison form of a path: resolved through the file system when it names an
// existing file, backslashes only, lower-cased, without a "\\?\" prefix, without empty,
// "." and ".." parts, and without leading or trailing backslashes.
std::string canonical_form(std::string_view path);

// True when both paths have the same canonical form.
bool canonical_eq(std::string_view a, std::string_view b);

}  // namespace zorl::base::path
