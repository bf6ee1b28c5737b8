/*
 * Writes text through the client's clipboard function and reads it back with plain Win32 calls,
 * covering non-ASCII, line breaks and empty text.
 */
#include "src/shell/clipboard.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace {

// Nullopt means no Unicode text could be read, which keeps that apart from an empty text.
std::optional<std::wstring> read_clipboard() {
    if (!::OpenClipboard(nullptr)) return std::nullopt;
    std::optional<std::wstring> out;
    if (HANDLE h = ::GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* p = static_cast<const wchar_t*>(::GlobalLock(h))) {
            out = std::wstring(p);
            ::GlobalUnlock(h);
        }
    }
    ::CloseClipboard();
    return out;
}

TEST(Clipboard, WritesTextThatOtherProgramsReadBack) {
    for (const std::string text :
         {"https://订阅.example/sub?token=a&b=1", "第一行\r\n第二行", ""}) {
        ASSERT_TRUE(zorl_cli::shell::write_clipboard_text(text)) << text;
        EXPECT_EQ(read_clipboard(), zorl::base::widen(text)) << text;
    }
}

}  // namespace
