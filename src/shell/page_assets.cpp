/*
 * Serves the page's files out of the program's own resources. The first lookup reads the list
 * resource and builds a map from URL path to bytes; later lookups only search that map.
 * find_page_asset joins the bytes it finds with a media type chosen from the path's extension. The
 * bytes are never copied here: the map holds views into the loaded module.
 */
#include "src/shell/page_assets.hpp"

#include <windows.h>

#include <array>
#include <charconv>
#include <map>
#include <string>
#include <utility>

namespace zorl_cli::shell {

namespace {

std::optional<std::string_view> load_resource(const std::wstring& name) {
    HMODULE self = ::GetModuleHandleW(nullptr);
    HRSRC found = ::FindResourceW(self, name.c_str(), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
    if (!found) return std::nullopt;
    HGLOBAL loaded = ::LoadResource(self, found);
    if (!loaded) return std::nullopt;
    const void* data = ::LockResource(loaded);
    const DWORD size = ::SizeofResource(self, found);
    if (!data) return std::nullopt;
    // The length must come from SizeofResource, since resource data has no terminating zero.
    return std::string_view(static_cast<const char*>(data), size);
}

// URL path -> resource bytes, read once.
const std::map<std::string, std::string_view, std::less<>>& page_files() {
    // A function-local static is initialised once even when threads race here. A missing list
    // leaves the map empty for the rest of the process.
    static const auto files = [] {
        std::map<std::string, std::string_view, std::less<>> out;
        auto list = load_resource(L"PAGE_FILES");
        if (!list) return out;
        std::string_view rest = *list;
        while (!rest.empty()) {
            const auto eol = rest.find('\n');
            auto line = rest.substr(0, eol);
            // Without a final newline, eol is npos and eol + 1 would wrap to 0, so the end is
            // handled apart to let the loop finish.
            rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            const auto blank = line.find(' ');
            // "3 /assets/index.js" gives n = 3 and maps "/assets/index.js" to PAGE_FILE_3. Lines
            // without a blank or a leading number are skipped, and for a repeated path the first
            // entry stays.
            if (blank == std::string_view::npos) continue;
            unsigned n = 0;
            const auto num = line.substr(0, blank);
            if (std::from_chars(num.data(), num.data() + num.size(), n).ec != std::errc{}) continue;
            if (auto body = load_resource(L"PAGE_FILE_" + std::to_wstring(n)))
                out.emplace(std::string(line.substr(blank + 1)), *body);
        }
        return out;
    }();
    return files;
}

}  // namespace

std::string_view content_type_for(std::string_view file_name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    // The directory part goes first, so a dot in a folder name is not taken for an extension:
    // "/v1.2/readme" has none, while "/app.min.js" gives ".js". The match is case-sensitive.
    const auto slash = file_name.rfind('/');
    const auto base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
    const auto dot = base.rfind('.');
    if (dot != std::string_view::npos) {
        const auto ext = base.substr(dot);
        for (const auto& [e, type] : types)
            if (e == ext) return type;
    }
    return "application/octet-stream";
}

std::optional<PageAsset> find_page_asset(std::string_view path) {
    const auto& files = page_files();
    const auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return PageAsset{it->second, content_type_for(it->first)};
}

}  // namespace zorl_cli::shell
