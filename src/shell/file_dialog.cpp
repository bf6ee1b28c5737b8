#include "src/shell/file_dialog.hpp"

#include <windows.h>
#include <commdlg.h>
#include <objbase.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/win.hpp"

namespace zorl_cli::shell {

namespace {

// The dialog's library and what it loads (the print spooler's client, the common controls)
// cost the process several MB that it would keep for its whole life, so it is loaded, from
// the system folder, the first time the dialog opens.
struct DialogLibrary {
    decltype(&::GetOpenFileNameW) open = nullptr;
    decltype(&::CommDlgExtendedError) last_error = nullptr;
    DWORD load_error = 0;  // when the library or a function is missing
};

const DialogLibrary& dialog_library() {
    static const DialogLibrary library = [] {
        DialogLibrary out;
        zorl::base::SystemLibrary dll(L"comdlg32.dll");
        dll.resolve("GetOpenFileNameW", out.open);
        dll.resolve("CommDlgExtendedError", out.last_error);
        out.load_error = dll.error();
        return out;
    }();
    return library;
}

}  // namespace

std::wstring dialog_filter_text(const std::vector<FileFilter>& filters) {
    std::wstring out;
    for (const auto& f : filters) {
        std::wstring patterns;
        for (const auto& ext : f.extensions) {
            // A pattern is "*.ext"; separators inside an extension would start another one.
            if (ext.empty() || ext.find_first_of(";*?\\/") != std::string::npos) continue;
            if (!patterns.empty()) patterns += L';';
            patterns += L"*." + zorl::base::widen(ext);
        }
        if (patterns.empty()) continue;
        out += zorl::base::widen(f.name);
        out += L'\0';
        out += patterns;
        out += L'\0';
    }
    out += L'\0';
    return out;
}

std::expected<std::optional<std::string>, std::string> open_file_dialog(
    const std::vector<FileFilter>& filters) {
    const DialogLibrary& dialog = dialog_library();
    if (dialog.load_error != 0)
        return std::unexpected(fmt::format("无法打开文件选择框（错误 0x{:x}）", dialog.load_error));
    // The dialog uses COM; this thread is a worker of the page host.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const std::wstring filter = dialog_filter_text(filters);
    std::wstring file(32768, L'\0');
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.lpstrFilter = filter.size() > 1 ? filter.c_str() : nullptr;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.Flags =
        OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
    const BOOL chosen = dialog.open(&ofn);
    const DWORD err = chosen ? 0 : dialog.last_error();
    if (SUCCEEDED(com)) ::CoUninitialize();
    if (chosen) {
        file.resize(::wcsnlen(file.c_str(), file.size()));
        return zorl::base::narrow(file);
    }
    if (err == 0) return std::nullopt;  // cancelled
    return std::unexpected(fmt::format("无法打开文件选择框（错误 0x{:x}）", err));
}

}  // namespace zorl_cli::shell
