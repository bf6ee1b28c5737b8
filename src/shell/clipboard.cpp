/*
 * Puts UTF-8 text on the Windows clipboard as UTF-16. One function does the work in a fixed order:
 * convert, create an owner window, open the clipboard, fill a global memory block, empty the
 * clipboard, hand the block over and close. A failed step comes back as a text built from the
 * thread's last Win32 error.
 */
#include "src/shell/clipboard.hpp"

#include <windows.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/win.hpp"
#include "base/win_error.hpp"

namespace zorl_cli::shell {

namespace {

struct WindowDeleter {
    void operator()(HWND hwnd) const { ::DestroyWindow(hwnd); }
};

std::string failure(const zorl::base::Win32Error& err) {
    return fmt::format("无法写入剪贴板：{}", err.describe());
}

}  // namespace

std::expected<void, std::string> write_clipboard_text(std::string_view text) {
    const std::wstring wide = zorl::base::widen(text);
    // The clipboard needs an owner window for SetClipboardData; a message-only one will do.
    std::unique_ptr<std::remove_pointer_t<HWND>, WindowDeleter> owner(::CreateWindowExW(
        0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr));
    if (!owner) return std::unexpected(failure(zorl::base::Win32Error::last()));

    // Another program may hold the clipboard for a moment.
    bool opened = false;
    // Ten tries with a 20 ms pause after each failed one: a clipboard that stays busy holds the
    // calling thread for about 200 ms before the error is returned.
    for (int attempt = 0; attempt < 10 && !(opened = ::OpenClipboard(owner.get())); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!opened) return std::unexpected(failure(zorl::base::Win32Error::last()));

    std::expected<void, std::string> result;
    // One element more than the text, for the terminating null that CF_UNICODETEXT requires: "ab"
    // takes 3 * 2 = 6 bytes.
    HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, (wide.size() + 1) * sizeof(wchar_t));
    if (!memory) {
        result = std::unexpected(failure(zorl::base::Win32Error::last()));
    } else if (void* p = ::GlobalLock(memory)) {
        std::memcpy(p, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
        ::GlobalUnlock(memory);
        if (!::EmptyClipboard() || !::SetClipboardData(CF_UNICODETEXT, memory)) {
            // The error is read before GlobalFree, which could change it. The block is still ours
            // to free, as the system did not take it.
            result = std::unexpected(failure(zorl::base::Win32Error::last()));
            ::GlobalFree(memory);
        }
        // Once set, the memory belongs to the system.
    } else {
        result = std::unexpected(failure(zorl::base::Win32Error::last()));
        ::GlobalFree(memory);
    }
    ::CloseClipboard();
    return result;
}

}  // namespace zorl_cli::shell
