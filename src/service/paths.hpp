// Where the service keeps its program files and its data, the containment test used
// wherever a path must lie inside one of them, and the UTF-16 conversions at the Windows
// boundary.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorl_service::paths {

// The install folder: the program-files root ("ProgramFiles" when set to an absolute
// path, else "C:\Program Files") joined with the identity's program folder name.
std::filesystem::path install_dir();

// The data folder: the program-data root ("ProgramData" when set to an absolute path,
// else "C:\ProgramData") joined with the identity's program folder name. Test builds use
// a root inside the build tree, fixed when they are compiled.
std::filesystem::path data_dir();

// The root a folder variable names: its value when it is an absolute path, else `fallback`.
std::wstring root_from(const std::optional<std::wstring>& value, std::wstring_view fallback);

// True when `candidate` is `base` or lies inside it, both compared in the helper library's
// path normal form (links resolved where they exist, "\" separators, lower case, "." and
// ".." applied): equal forms, or the candidate's form starting with the base's and "\".
bool is_within(const std::filesystem::path& base, const std::filesystem::path& candidate);

// The text as UTF-16 (std::wstring keeps the terminating NUL for Windows calls).
std::wstring to_wide(std::string_view text);

// The text of a UTF-16 buffer of `capacity` units up to its first NUL, or all of it when
// it has none; unpaired surrogates become U+FFFD.
std::string from_wide(const wchar_t* buffer, std::size_t capacity);

}  // namespace zorl_service::paths
