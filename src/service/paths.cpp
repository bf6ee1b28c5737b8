/*
 * Derives the install and data folders by choosing a root and appending the identity's program
 * folder name. Nothing is cached, so each call works its folder out anew. Containment is decided
 * on normalized text rather than on the paths as given.
 */
#include "src/service/paths.hpp"

#include <algorithm>

#include "base/file.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "base/win.hpp"
#include "zorl-tun/identity.hpp"

namespace zorl_service::paths {

namespace {

std::filesystem::path under_root(const std::wstring& root) {
    return std::filesystem::path(root) /
           zorl::base::path_from_utf8(zorl_tun::identity::program_dir_name());
}

// A drive letter with its root ("C:\", "C:/") or a UNC path ("\\server\share").
bool is_absolute(std::wstring_view p) {
    const auto sep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    // The separator after the colon is required: "C:data" depends on the drive's current
    // directory, so it fails here.
    if (p.size() >= 3 && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) &&
        p[1] == L':' && sep(p[2]))
        return true;
    return p.size() >= 3 && sep(p[0]) && sep(p[1]) && !sep(p[2]);
}

}  // namespace

std::wstring root_from(const std::optional<std::wstring>& value, std::wstring_view fallback) {
    // An unset, empty or relative value gives the fallback, which is itself not checked.
    if (value && is_absolute(*value)) return *value;
    return std::wstring(fallback);
}

std::filesystem::path install_dir() {
    return under_root(
        root_from(zorl::base::environment_variable(L"ProgramFiles"), L"C:\\Program Files"));
}

std::filesystem::path data_dir() {
#ifdef ZORL_SERVICE_TEST_DATA_ROOT
    std::wstring root = zorl::base::widen(ZORL_SERVICE_TEST_DATA_ROOT);
    std::replace(root.begin(), root.end(), L'/', L'\\');
    return under_root(root);
#else
    return under_root(
        root_from(zorl::base::environment_variable(L"ProgramData"), L"C:\\ProgramData"));
#endif
}

bool is_within(const std::filesystem::path& base, const std::filesystem::path& candidate) {
    const std::string b = zorl::base::path::canonical_form(zorl::base::path_to_utf8(base));
    const std::string c = zorl::base::path::canonical_form(zorl::base::path_to_utf8(candidate));
    if (c == b) return true;
    // The size test keeps the index in range, and the separator test stops sibling names from
    // matching: "c:\data2" starts with "c:\data" but has "2" at that position.
    return c.size() > b.size() && c.starts_with(b) && c[b.size()] == '\\';
}

std::wstring to_wide(std::string_view text) { return zorl::base::widen(text); }

std::string from_wide(const wchar_t* buffer, std::size_t capacity) {
    const std::wstring_view all(buffer, capacity);
    // With no NUL, find returns npos and min turns it into the full capacity.
    return zorl::base::narrow(all.substr(0, std::min(all.find(L'\0'), all.size())));
}

}  // namespace zorl_service::paths
