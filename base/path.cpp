/*
 * Reduces a path to one normal spelling so that two paths can be compared as text. An existing
 * file or folder is first replaced by the path the file system reports for it; otherwise the given
 * spelling is kept. The rest is plain text work, so the form of a path can change when its file
 * appears or disappears.
 */
#include "base/path.hpp"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/text.hpp"
#include "base/win.hpp"

namespace zorl::base::path {
namespace {

// The file system's own path of an existing file or folder ("\\?\C:\...").
std::optional<std::wstring> resolve(const std::wstring& path) {
    // An embedded NUL would end the name early at c_str() and resolve a different file.
    if (path.empty() || path.find(L'\0') != std::wstring::npos) return std::nullopt;
    // Access 0 is enough to query the path, and the backup flag is needed to open folders.
    FileHandle file(::CreateFileW(path.c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return std::nullopt;
    std::wstring out(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            ::GetFinalPathNameByHandleW(file.get(), out.data(), static_cast<DWORD>(out.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return std::nullopt;
        if (n < out.size()) {
            out.resize(n);
            return out;
        }
        out.resize(n);  // n is the size needed, terminating NUL included
    }
}

// Full lower-casing: the invariant simple mapping, plus the one unconditional
// expansion of Unicode's special casing (U+0130 becomes "i" and U+0307).
std::wstring lower(std::wstring_view text) {
    std::wstring in;
    in.reserve(text.size());
    for (wchar_t c : text) {
        if (c == L'\u0130') {
            in += L'i';
            in += L'\u0307';
        } else {
            in += c;
        }
    }
    if (in.empty()) return in;
    std::wstring out(in.size(), L'\0');
    const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in.data(),
                                  static_cast<int>(in.size()), out.data(),
                                  static_cast<int>(out.size()), nullptr, nullptr, 0);
    // If the mapping fails, the text keeps its case, with only U+0130 expanded.
    if (n <= 0) return in;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

std::string canonical_form(std::string_view path) {
    std::wstring wide = widen(path);
    if (auto resolved = resolve(wide)) wide = std::move(*resolved);
    // Text with unpaired surrogates replaced, then back for the lower-casing.
    wide = widen(narrow(wide));
    // Done before the prefix is looked for, so that //?/C:/x loses it too.
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    wide = lower(wide);
    // `rest` and `parts` are views into `wide`, which must not change until the parts are joined.
    std::wstring_view rest = wide;
    if (rest.starts_with(L"\\\\?\\")) rest.remove_prefix(4);

    std::vector<std::wstring_view> parts;
    while (!rest.empty()) {
        const auto sep = rest.find(L'\\');
        const std::wstring_view part = rest.substr(0, sep);
        // Without the npos case, npos + 1 would wrap to 0 and the loop would never end.
        rest = sep == std::wstring_view::npos ? std::wstring_view{} : rest.substr(sep + 1);
        if (part.empty() || part == L".") continue;
        // An unresolved C:/A/../b becomes c:\b; a ".." with nothing before it is dropped.
        if (part == L"..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::wstring joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined += L'\\';
        joined += parts[i];
    }
    return narrow(joined);
}

bool canonical_eq(std::string_view a, std::string_view b) {
    return canonical_form(a) == canonical_form(b);
}

}  // namespace zorl::base::path
