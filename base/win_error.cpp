/*
 * Turns Win32 error codes into readable texts. The member functions build on system_message, which
 * never returns an empty text, and place adds a shortened source position.
 */
#include "base/win_error.hpp"

#include <windows.h>

#include <string_view>

#include "base/text.hpp"

namespace zorl::base {

std::string system_message(std::uint32_t code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in `buffer`, hence
    // the cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 in the text,
    // as no arguments are supplied.
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n != 0 && buffer != nullptr) {
        std::wstring_view w(buffer, n);
        while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' '))
            w.remove_suffix(1);
        text = narrow(w);
    }
    if (buffer != nullptr) ::LocalFree(buffer);
    if (text.empty()) text = "error " + std::to_string(code);
    return text;
}

// The default `where` is evaluated at the call site, so it names the caller's line.
Win32Error Win32Error::last(std::source_location where) {
    return Win32Error{static_cast<std::uint32_t>(::GetLastError()), where};
}

std::string Win32Error::message() const { return system_message(code); }

std::string Win32Error::describe() const {
    return message() + " (os error " + std::to_string(code) + ")";
}

std::string Win32Error::place() const {
    std::string_view file = where.file_name();
    if (const auto slash = file.find_last_of("/\\"); slash != std::string_view::npos) {
        // Keep the module's folder: "base/file.cpp", "src/proxy/lease.cpp".
        const auto prev = file.find_last_of("/\\", slash == 0 ? 0 : slash - 1);
        // A path with a single separator, such as "base/file.cpp", has no earlier one and stays
        // whole.
        if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
    }
    return std::string(file) + ":" + std::to_string(where.line());
}

}  // namespace zorl::base
